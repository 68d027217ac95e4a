// Outer indexing: reads and writes where some dimension is taken by a slice
// with a negative step or by a list of positions (an integer sequence or a
// boolean mask), each applied on its own dimension as netCDF4-python and
// xarray's outer indexers apply them.
//
// Each dimension becomes a few pieces, each a strided range of the file
// (start, count, stride) paired with the places of the result, or of the
// value, that it serves. A read or a write goes piece by piece over every
// combination of one piece per dimension (a cell): a cell is one regular
// region, read by the hyperslab machinery (the direct path or the library)
// into a work buffer and scattered into the result, or gathered from the
// value and written in one library call. Listed positions are sorted and
// joined into runs first: a read covers small gaps between them (reading a
// few unwanted positions costs less than another call), a write only joins
// positions that form an arithmetic progression. Never one call per element
// unless the elements lie that far apart.
#include "variable/variable.h"

#include "core/boundary.h"
#include "core/library_call.h"
#include "core/ownership.h"
#include "core/report.h"
#include "core/types.h"
#include "file/file.h"
#include "numpy/array.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

namespace {

// A gap of unwanted positions is read through when it holds at most this
// many bytes: about what one more call costs, on either path.
constexpr uint64_t gap_bytes = 8u << 10;

// Work memory of one cell.
constexpr uint64_t read_cell_limit = uint64_t{16} << 20;
constexpr uint64_t write_cell_limit = uint64_t{4} << 20;

// One piece of a dimension: the file positions start + k * stride for
// k < count, paired with places along the dimension in the result (reading)
// or in the value (writing). Affine pieces pair k with origin + direction * k
// (every k has a place); the others list their (place, k) pairs.
struct piece {
    int64_t start = 0, count = 0, stride = 1;
    bool affine = true;
    int64_t origin = 0, direction = 1;
    std::vector<std::pair<int64_t, int64_t>> pairs;
};

// A dimension of the selection: its pieces, how many places it has in the
// result or the value, and whether it is dropped from their shape.
struct axis_plan {
    std::vector<piece> pieces;
    int64_t places = 0;
    bool single = false;
};

int64_t largest_piece(const axis_plan &axis)
{
    int64_t most = 0;
    for (const piece &p : axis.pieces) most = std::max(most, p.count);
    return most;
}

// The pieces of a range: one, affine, read forwards or backwards.
void range_axis(axis_plan &axis, int64_t start, int64_t count, int64_t stride, bool reversed)
{
    axis.places = count;
    if (count == 0) return;
    piece p;
    p.start = start;
    p.count = count;
    p.stride = count == 1 ? 1 : stride;
    if (reversed) {
        p.origin = count - 1;
        p.direction = -1;
    }
    axis.pieces.push_back(std::move(p));
}

// Sorted distinct positions joined into runs (first, count, stride): for a
// read, consecutive positions closer than max_gap + 1 share a run of stride
// 1 that also covers the positions between them, and positions evenly spaced
// throughout share one run of their spacing; for a write (max_gap < 0) a run
// is an arithmetic progression of listed positions only.
std::vector<piece> join_runs(const std::vector<int64_t> &unique, int64_t max_gap)
{
    std::vector<piece> runs;
    const size_t n = unique.size();
    if (n == 0) return runs;
    // Evenly spaced throughout: one strided run, nothing covered in between.
    const int64_t spacing = n > 1 ? unique[1] - unique[0] : 1;
    // (The library refuses steps of 2^31 - 1 and more.)
    bool even = spacing < INT32_MAX;
    for (size_t i = 1; i < n && even; ++i) even = unique[i] - unique[i - 1] == spacing;
    if (even) {
        piece p;
        p.start = unique[0];
        p.count = static_cast<int64_t>(n);
        p.stride = spacing;
        runs.push_back(std::move(p));
        return runs;
    }
    size_t i = 0;
    while (i < n) {
        piece p;
        p.start = unique[i];
        size_t j = i + 1;
        if (max_gap >= 0) {
            while (j < n && unique[j] - unique[j - 1] - 1 <= max_gap) ++j;
            p.count = unique[j - 1] - unique[i] + 1;
            p.stride = 1;
        } else {
            // The progression that starts here. Two positions with more to
            // follow stay apart, so that the second may start a longer one.
            const int64_t step = j < n ? unique[j] - unique[i] : 1;
            while (j < n && unique[j] - unique[j - 1] == step) ++j;
            if ((j - i == 2 && j < n) || step >= INT32_MAX) j = i + 1;
            p.count = static_cast<int64_t>(j - i);
            p.stride = p.count > 1 ? step : 1;
        }
        runs.push_back(std::move(p));
        i = j;
    }
    return runs;
}

// The run holding position `position` (runs sorted by start, the position
// inside one of them) and its k there.
std::pair<size_t, int64_t> locate(const std::vector<piece> &runs, int64_t position)
{
    auto after = std::upper_bound(runs.begin(), runs.end(), position,
                                  [](int64_t value, const piece &run) { return value < run.start; });
    const size_t r = static_cast<size_t>(after - runs.begin()) - 1;
    return {r, (position - runs[r].start) / runs[r].stride};
}

// The pieces of a list of positions. A read pairs every place with its
// position; a write pairs every distinct position with the last place that
// names it, which is the value that ends up stored there.
void list_axis(axis_plan &axis, const std::vector<int64_t> &positions, bool reading, uint64_t inner_bytes)
{
    axis.places = static_cast<int64_t>(positions.size());
    if (positions.empty()) return;
    std::vector<int64_t> unique(positions);
    std::sort(unique.begin(), unique.end());
    unique.erase(std::unique(unique.begin(), unique.end()), unique.end());
    const int64_t max_gap = reading ? static_cast<int64_t>(gap_bytes / std::max<uint64_t>(inner_bytes, 1)) : -1;
    axis.pieces = join_runs(unique, max_gap);
    for (piece &p : axis.pieces) p.affine = false;
    if (reading) {
        for (size_t place = 0; place < positions.size(); ++place) {
            const auto [r, k] = locate(axis.pieces, positions[place]);
            axis.pieces[r].pairs.emplace_back(static_cast<int64_t>(place), k);
        }
        return;
    }
    // The last place of every position: places in order, a later one replacing.
    std::vector<int64_t> last(unique.size(), -1);
    for (size_t place = 0; place < positions.size(); ++place) {
        const auto at = std::lower_bound(unique.begin(), unique.end(), positions[place]) - unique.begin();
        last[static_cast<size_t>(at)] = static_cast<int64_t>(place);
    }
    for (size_t u = 0; u < unique.size(); ++u) {
        const auto [r, k] = locate(axis.pieces, unique[u]);
        axis.pieces[r].pairs.emplace_back(last[u], k);
    }
}

// Splits the pieces of `axis` into pieces of at most `most` positions.
void split_pieces(axis_plan &axis, int64_t most)
{
    std::vector<piece> split;
    for (piece &p : axis.pieces) {
        if (p.count <= most) {
            split.push_back(std::move(p));
            continue;
        }
        const int64_t parts = (p.count + most - 1) / most;
        const size_t first = split.size();
        for (int64_t j = 0; j < parts; ++j) {
            piece q;
            q.start = p.start + j * most * p.stride;
            q.count = std::min(most, p.count - j * most);
            q.stride = p.stride;
            q.affine = p.affine;
            q.origin = p.origin + p.direction * j * most;
            q.direction = p.direction;
            split.push_back(std::move(q));
        }
        for (const auto &[place, k] : p.pairs)
            split[first + static_cast<size_t>(k / most)].pairs.emplace_back(place, k % most);
    }
    axis.pieces = std::move(split);
}

// Bounds every cell to `limit` bytes: from the first dimension on, a
// dimension whose inner cells already fit takes as many positions as fit
// and the later ones stay whole; one whose inner cells do not goes one
// position at a time, and the next dimension is looked at.
void bound_cells(std::vector<axis_plan> &axes, uint64_t elsize, uint64_t limit)
{
    const size_t nd = axes.size();
    for (size_t d = 0; d < nd; ++d) {
        uint64_t inner = elsize;
        for (size_t k = d + 1; k < nd; ++k) {
            const uint64_t most = static_cast<uint64_t>(largest_piece(axes[k]));
            inner = most != 0 && inner > UINT64_MAX / most ? UINT64_MAX : inner * most;
        }
        const uint64_t fit = inner > limit ? 1 : limit / inner;
        if (static_cast<uint64_t>(largest_piece(axes[d])) > fit) split_pieces(axes[d], static_cast<int64_t>(fit));
        if (inner <= limit) return;
    }
}

// Copies between a cell (C order over its pieces' counts) and the result or
// the value, whose places along dimension d lie place_step[d] bytes apart;
// to_cell says which way.
class cell_copy {
  public:
    cell_copy(const std::vector<axis_plan> &axes, const std::vector<size_t> &chosen,
              const std::vector<int64_t> &place_step, size_t elsize, bool to_cell)
        : axes_(axes), chosen_(chosen), place_step_(place_step), elsize_(elsize), to_cell_(to_cell),
          cell_step_(axes.size() + 1, static_cast<int64_t>(elsize))
    {
        for (size_t d = axes.size(); d-- > 0;) cell_step_[d] = cell_step_[d + 1] * piece_at(d).count;
    }

    void run(char *cell, char *other) const { copy(0, cell, other); }

  private:
    const piece &piece_at(size_t d) const { return axes_[d].pieces[chosen_[d]]; }

    void one(char *cell, char *other, size_t n) const
    {
        if (to_cell_)
            std::memcpy(cell, other, n);
        else
            std::memcpy(other, cell, n);
    }

    void copy(size_t d, char *cell, char *other) const
    {
        if (d == axes_.size()) return one(cell, other, elsize_);
        const piece &p = piece_at(d);
        const int64_t cstep = cell_step_[d + 1], pstep = place_step_[d];
        const bool last = d + 1 == axes_.size();
        if (p.affine) {
            // Both sides contiguous along the last dimension: one copy.
            if (last && p.direction == 1 && pstep == cstep)
                return one(cell, other + p.origin * pstep, static_cast<size_t>(p.count) * elsize_);
            for (int64_t k = 0; k < p.count; ++k)
                copy(d + 1, cell + k * cstep, other + (p.origin + p.direction * k) * pstep);
            return;
        }
        for (const auto &[place, k] : p.pairs) copy(d + 1, cell + k * cstep, other + place * pstep);
    }

    const std::vector<axis_plan> &axes_;
    const std::vector<size_t> &chosen_;
    const std::vector<int64_t> &place_step_;
    size_t elsize_;
    bool to_cell_;
    std::vector<int64_t> cell_step_;  // bytes between positions of a cell, per dimension
};

// Advances `chosen` to the next cell, the last dimension fastest; false after
// the last one.
bool next_cell(const std::vector<axis_plan> &axes, std::vector<size_t> &chosen)
{
    for (size_t d = axes.size(); d-- > 0;) {
        if (++chosen[d] < axes[d].pieces.size()) return true;
        chosen[d] = 0;
    }
    return false;
}

// The ranges' own dimensions, normalised as the reader or the writer
// normalises them: the dimension at grow_axis (a write's record dimension,
// -1 for none) keeps positions past its end. 0, or -1 with IndexError.
int plan_axes(ncm_variable_object *var, const ncm::selection &ranges, const ncm::outer_axes &outer, int grow_axis,
              std::vector<axis_plan> &axes)
{
    const size_t nd = static_cast<size_t>(var->nd);
    axes.assign(nd, axis_plan{});
    ncm::per_dimension<ncm::placed_range> placed(nd);
    if (ncm::normalise_selection(var, ranges, grow_axis, placed, &outer) < 0) return -1;
    for (size_t d = 0; d < nd; ++d) {
        if (outer[d].kind == ncm::axis_kind::list) continue;
        const ncm::range &r = ranges[d];
        axes[d].single = r.single;
        if (r.single)
            range_axis(axes[d], placed[d].start, 1, 1, false);
        else
            range_axis(axes[d], placed[d].start, placed[d].count, r.stride, outer[d].kind == ncm::axis_kind::reversed);
    }
    return 0;
}

// The lists' dimensions, once the others are known: a read joins positions
// across gaps that hold fewer bytes than a call costs, counting one position
// of a dimension as the places of the dimensions after it.
void plan_lists(const ncm::outer_axes &outer, bool reading, size_t elsize, std::vector<axis_plan> &axes)
{
    const size_t nd = axes.size();
    for (size_t d = 0; d < nd; ++d) {
        if (outer[d].kind != ncm::axis_kind::list) continue;
        uint64_t inner = elsize;
        for (size_t k = d + 1; k < nd; ++k) {
            const uint64_t places = static_cast<uint64_t>(
                outer[k].kind == ncm::axis_kind::list ? outer[k].positions.size() : axes[k].places);
            inner = places != 0 && inner > UINT64_MAX / places ? UINT64_MAX : inner * places;
        }
        list_axis(axes[d], outer[d].positions, reading, inner);
    }
}

bool any_empty(const std::vector<axis_plan> &axes)
{
    return std::any_of(axes.begin(), axes.end(), [](const axis_plan &a) { return a.places == 0; });
}

}  // namespace

PyObject *ncm::read_outer(ncm_variable_object *var, selection &ranges, const outer_axes &outer)
{
    const auto file = ncm::variable_file(var);
    if (begin_read(var, file.get()) < 0) return nullptr;
    const size_t nd = static_cast<size_t>(var->nd);
    const size_t elsize = ncm::element_size(var->type);
    std::vector<axis_plan> axes;
    if (plan_axes(var, ranges, outer, -1, axes) < 0) return nullptr;
    plan_lists(outer, true, elsize, axes);

    // The result's shape; its element count and bytes must fit, unless it
    // is empty.
    ncm::per_dimension<Py_ssize_t> shape(nd);
    int rank = 0;
    Py_ssize_t total = static_cast<Py_ssize_t>(elsize);
    bool too_big = false;
    for (const axis_plan &a : axes) {
        if (a.single) continue;
        shape[static_cast<size_t>(rank++)] = static_cast<Py_ssize_t>(a.places);
        if (!too_big && __builtin_mul_overflow(total, static_cast<Py_ssize_t>(a.places), &total)) too_big = true;
    }
    const bool empty = any_empty(axes);
    if (too_big && !empty) {
        ncm::raise_out_of_memory();
        return nullptr;
    }
    auto result = ncm::owned::steal(ncm::array_new(rank, shape.data(), var->type));
    if (!result || empty) return result.release();

    // Bytes between neighbouring places of the result, per dimension.
    std::vector<int64_t> place_step(nd, 0);
    int64_t step = static_cast<int64_t>(elsize);
    for (size_t d = nd; d-- > 0;) {
        if (axes[d].single) continue;
        place_step[d] = step;
        step *= axes[d].places;
    }
    bound_cells(axes, elsize, read_cell_limit);
    uint64_t cell_bytes = elsize;
    for (const axis_plan &a : axes) cell_bytes *= static_cast<uint64_t>(largest_piece(a));
    std::vector<char> cell(static_cast<size_t>(cell_bytes));

    char *data = static_cast<char *>(ncm::array_data(result.get()));
    std::vector<size_t> chosen(nd, 0);
    ncm::per_dimension<long> start(nd), count(nd), stride(nd);
    do {
        bool all_single = true, strided = false;
        for (size_t d = 0; d < nd; ++d) {
            const piece &p = axes[d].pieces[chosen[d]];
            start[d] = static_cast<long>(p.start);
            count[d] = static_cast<long>(p.count);
            stride[d] = static_cast<long>(p.stride);
            all_single = all_single && p.count == 1;
            strided = strided || (p.count > 1 && p.stride > 1);
        }
        if (!ncm::read_region(var, file.get(), start.data(), count.data(), stride.data(), all_single, strided,
                              cell.data()))
            return nullptr;
        cell_copy(axes, chosen, place_step, elsize, false).run(cell.data(), data);
    } while (next_cell(axes, chosen));
    return result.release();
}

int ncm::write_outer(ncm_variable_object *var, const selection &ranges, const outer_axes &outer, PyObject *value)
{
    const auto file = ncm::variable_file(var);
    if (ncm::require_writable(file.get()) < 0) return -1;
    if (var->type == ncm::element_type::none) {
        ncm::report_no_element_type();
        return -1;
    }
    if (ncm_set_define_mode(file.get(), 0) < 0) return -1;
    const size_t nd = static_cast<size_t>(var->nd);
    const size_t elsize = ncm::element_size(var->type);
    std::vector<axis_plan> axes;
    const int axis = ncm::record_axis(var, file.get());
    if (plan_axes(var, ranges, outer, axis, axes) < 0) return -1;
    int ranged = 0;
    for (const axis_plan &a : axes) ranged += a.single ? 0 : 1;

    const auto array = ncm::owned::steal(ncm::array_from_object(value, var->type, 0, ranged));
    if (!array) return -1;
    // The value's dimensions pair with the selection's from the last
    // backwards and must match exactly; the leading ones it lacks repeat it.
    std::vector<int64_t> place_step(nd, 0);
    int64_t step = static_cast<int64_t>(elsize);
    int v = ncm::array_rank(array.get()) - 1;
    for (size_t d = nd; d-- > 0 && v >= 0;) {
        if (axes[d].single) continue;
        const int64_t places =
            outer[d].kind == ncm::axis_kind::list ? static_cast<int64_t>(outer[d].positions.size()) : axes[d].places;
        if (static_cast<int64_t>(ncm::array_dim(array.get(), v)) != places) break;
        place_step[d] = step;
        step *= places;
        --v;
    }
    if (v >= 0) {
        PyErr_SetString(PyExc_ValueError, "shapes are not aligned");
        return -1;
    }
    plan_lists(outer, false, elsize, axes);
    // Nothing selected: no call, the file and the cached lengths as they were.
    if (any_empty(axes)) return 0;
    bound_cells(axes, elsize, write_cell_limit);
    uint64_t cell_bytes = elsize;
    for (const axis_plan &a : axes) cell_bytes *= static_cast<uint64_t>(largest_piece(a));
    std::vector<char> cell(static_cast<size_t>(cell_bytes));

    char *data = static_cast<char *>(ncm::array_data(array.get()));
    const ncm::library_calls library = ncm::traits_of(var->type).calls;
    const int varid = var->id;
    const bool refresh = axis >= 0;
    const int record_dimid = refresh ? var->dimids[axis] : -1;
    size_t record_length = refresh ? ncm::cached_length(var, axis) : 0;
    // One bracket for every call and the refresh, as the hyperslab writer
    // does; inside it only memory copies besides the library's calls.
    const int status = ncm::file_call(file.get(), ncm::file_mode::data, [&](int ncid) {
        std::vector<size_t> chosen(nd, 0);
        std::vector<size_t> start(nd), count(nd);
        std::vector<ptrdiff_t> stride(nd);
        int s = NC_NOERR;
        do {
            bool strided = false;
            for (size_t d = 0; d < nd; ++d) {
                const piece &p = axes[d].pieces[chosen[d]];
                start[d] = static_cast<size_t>(p.start);
                count[d] = static_cast<size_t>(p.count);
                stride[d] = static_cast<ptrdiff_t>(p.stride);
                strided = strided || (p.count > 1 && p.stride > 1);
            }
            cell_copy(axes, chosen, place_step, elsize, true).run(cell.data(), data);
            s = strided ? library.put_vars(ncid, varid, start.data(), count.data(), stride.data(), cell.data())
                        : library.put_vara(ncid, varid, start.data(), count.data(), cell.data());
        } while (s == NC_NOERR && next_cell(axes, chosen));
        if (refresh) nc_inq_dimlen(ncid, record_dimid, &record_length);
        return s;
    });
    if (refresh && status != ncm::status_file_closed) ncm::cache_length(var, axis, record_length);
    if (status != NC_NOERR) {
        ncm_report_status(status);
        return -1;
    }
    return 0;
}
