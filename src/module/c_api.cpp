// The exported C interface: 22 slots in a fixed order, published in a capsule.
#include "module/c_api.h"

#include "core/boundary.h"
#include "file/file.h"
#include "variable/variable.h"

namespace {

// Static storage keeps the table alive for the whole process, which matters because the capsule
// carries a pointer to this array, not a copy. Entries are null until fill_table runs.
void *ncm_c_interface[NCM_API_SLOTS];

// Function pointers are stored as untyped pointers, as the published table is.
template <class Fn>
void *slot(Fn *fn)
{
    // The signature is lost here, so a consumer must cast the entry back to the exact function
    // type before calling it.
    return reinterpret_cast<void *>(fn);
}

// Each entry is placed by its constant, so these statements may be reordered freely, but changing
// a constant's value breaks extension modules already built against it.
void fill_table()
{
    // These two entries are addresses of objects, so they need no slot(). PyInit_Vextrum_netcdf
    // readies both types before the capsule is made.
    ncm_c_interface[NCM_SLOT_FILE_TYPE] = &ncm::file_type;
    ncm_c_interface[NCM_SLOT_VARIABLE_TYPE] = &ncm::variable_type;
    // From here on the guarded instantiation is stored instead of the bare function, so outside
    // callers enter through the same wrapper template as NetCDFFile.
    ncm_c_interface[NCM_SLOT_FILE_OPEN] = slot(ncm::guarded<ncm_file_open>);
    ncm_c_interface[NCM_SLOT_FILE_CLOSE] = slot(ncm::guarded<ncm_file_close>);
    ncm_c_interface[NCM_SLOT_FILE_SYNC] = slot(ncm::guarded<ncm_file_sync>);
    ncm_c_interface[NCM_SLOT_FILE_CREATE_DIMENSION] = slot(ncm::guarded<ncm_file_create_dimension>);
    ncm_c_interface[NCM_SLOT_FILE_CREATE_VARIABLE] = slot(ncm::guarded<ncm_file_create_variable>);
    ncm_c_interface[NCM_SLOT_FILE_GET_VARIABLE] = slot(ncm::guarded<ncm_file_get_variable>);
    ncm_c_interface[NCM_SLOT_VARIABLE_RANK] = slot(ncm::guarded<ncm_variable_rank>);
    ncm_c_interface[NCM_SLOT_VARIABLE_SHAPE] = slot(ncm::guarded<ncm_variable_shape>);
    ncm_c_interface[NCM_SLOT_VARIABLE_FULL_INDICES] = slot(ncm::guarded<ncm_variable_full_indices>);
    ncm_c_interface[NCM_SLOT_VARIABLE_READ_ARRAY] = slot(ncm::guarded<ncm_variable_read_array>);
    ncm_c_interface[NCM_SLOT_VARIABLE_WRITE_ARRAY] = slot(ncm::guarded<ncm_variable_write_array>);
    ncm_c_interface[NCM_SLOT_FILE_GET_ATTRIBUTE] = slot(ncm::guarded<ncm_file_get_attribute>);
    ncm_c_interface[NCM_SLOT_FILE_SET_ATTRIBUTE] = slot(ncm::guarded<ncm_file_set_attribute>);
    ncm_c_interface[NCM_SLOT_FILE_SET_ATTRIBUTE_STRING] = slot(ncm::guarded<ncm_file_set_attribute_string>);
    ncm_c_interface[NCM_SLOT_VARIABLE_GET_ATTRIBUTE] = slot(ncm::guarded<ncm_variable_get_attribute>);
    ncm_c_interface[NCM_SLOT_VARIABLE_SET_ATTRIBUTE] = slot(ncm::guarded<ncm_variable_set_attribute>);
    ncm_c_interface[NCM_SLOT_VARIABLE_SET_ATTRIBUTE_STRING] = slot(ncm::guarded<ncm_variable_set_attribute_string>);
    ncm_c_interface[NCM_SLOT_FILE_ADD_HISTORY] = slot(ncm::guarded<ncm_file_add_history>);
    ncm_c_interface[NCM_SLOT_VARIABLE_WRITE_STRING] = slot(ncm::guarded<ncm_variable_write_string>);
    ncm_c_interface[NCM_SLOT_VARIABLE_READ_STRING] = slot(ncm::guarded<ncm_variable_read_string>);
}

}  // namespace

PyObject *ncm::c_interface_capsule()
{
    // A repeated call stores the same addresses again, so capsules handed out earlier stay valid.
    fill_table();
    // PyCapsule_Import needs this name to match the module and the _C_API attribute set in
    // initialise. There is no destructor because the array is never freed.
    return PyCapsule_New(ncm_c_interface, "Vextrum_netcdf._C_API", nullptr);
}
