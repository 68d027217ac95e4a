"""scripts/check-commits: what a landing's commits must look like."""
import pathlib
import subprocess

import pytest

SCRIPT = pathlib.Path(__file__).resolve().parent.parent / "scripts" / "check-commits"


def git(repo, *args):
    subprocess.run(["git", "-C", str(repo), *args], check=True, capture_output=True, timeout=60)


@pytest.fixture
def repo(tmp_path):
    git(tmp_path, "init", "-q", "-b", "main")
    git(tmp_path, "config", "user.name", "t")
    git(tmp_path, "config", "user.email", "t@example.invalid")
    git(tmp_path, "commit", "-q", "--allow-empty", "-m", "start")
    git(tmp_path, "checkout", "-q", "-b", "topic")
    return tmp_path


def check(repo):
    return subprocess.run(["bash", str(SCRIPT), "main..topic"], cwd=repo, capture_output=True, text=True,
                          timeout=60)


@pytest.mark.parametrize("subject, good", [
    ("A subject of one topic", True),
    ("x" * 71, True),
    ("x" * 72, False),
    ("One thing; and another", False),
])
def test_subjects(repo, subject, good):
    git(repo, "commit", "-q", "--allow-empty", "-m", subject)
    result = check(repo)
    assert (result.returncode == 0) == good, result.stdout
    if not good:
        assert subject in result.stdout


def test_a_merge_commit_fails(repo):
    git(repo, "commit", "-q", "--allow-empty", "-m", "On the topic")
    git(repo, "checkout", "-q", "main")
    git(repo, "commit", "-q", "--allow-empty", "-m", "On main")
    git(repo, "checkout", "-q", "topic")
    git(repo, "merge", "-q", "--no-edit", "main")
    result = check(repo)
    assert result.returncode == 1 and "a merge commit" in result.stdout
