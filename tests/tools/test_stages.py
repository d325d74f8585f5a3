"""The stage runner: stages run side by side, passed logs print whole in
order, a failed one's last with its status, and the run fails naming it."""

import io
import re

import pytest

from devtool.stages import Stage, StageFailed, run


def sh(script):
    return ["sh", "-c", script]


def test_a_failed_stage_fails_the_run_and_prints_last(tmp_path, monkeypatch):
    monkeypatch.setenv("TAVRO_STAGE_TEST", "kept")
    stages = [Stage("first", tmp_path / "first.log", sh('echo one; echo "$TAVRO_STAGE_TEST $GIVEN" >&2'),
                    {"GIVEN": "given"}),
              Stage("broken", tmp_path / "logs" / "broken.log", sh("echo partial; echo more >&2; exit 3")),
              Stage("last", tmp_path / "last.log", sh("sleep 0.2; printf 'no newline'"))]
    out = io.StringIO()
    with pytest.raises(StageFailed) as failed:
        run(stages, out=out, err=out)
    assert str(failed.value) == "failed: broken"
    p = {s.name: re.escape(str(s.log)) for s in stages}
    expected = (rf"stages: started first \(\d+s so far; log {p['first']}\)\n"
                rf"stages: started broken \(\d+s so far; log {p['broken']}\)\n"
                rf"stages: started last \(\d+s so far; log {p['last']}\)\n"
                rf"\n==== first: passed in \d+ s \(log {p['first']}\)\none\nkept given\n"
                rf"\n==== last: passed in \d+ s \(log {p['last']}\)\nno newline"
                rf"\n==== broken: FAILED \(status 3\) after \d+ s; its log \({p['broken']}\) whole:\n"
                rf"partial\nmore\n==== end of broken: FAILED\n")
    assert re.fullmatch(expected, out.getvalue()), out.getvalue()


def test_a_stage_that_cannot_start_fails(tmp_path):
    missing = tmp_path / "no-such-program"
    stages = [Stage("missing", tmp_path / "missing.log", [missing]),
              Stage("fine", tmp_path / "fine.log", sh("true"))]
    out, err = io.StringIO(), io.StringIO()
    with pytest.raises(StageFailed) as failed:
        run(stages, out=out, err=err)
    assert str(failed.value) == "failed: missing"
    assert (tmp_path / "missing.log").read_text() == (
        f"stages: cannot start {missing}: [Errno 2] No such file or directory: '{missing}'\n")
    log = re.escape(str(tmp_path / "missing.log"))
    assert re.fullmatch(rf"\n==== missing: FAILED \(status 127\) after \d+ s; its log \({log}\) whole:\n"
                        rf"stages: cannot start .*\n==== end of missing: FAILED\n", err.getvalue()), err.getvalue()
    assert re.fullmatch(r"(stages: started .*\n){2}\n==== fine: passed in \d+ s \(log .*fine\.log\)\n",
                        out.getvalue()), out.getvalue()


def test_stages_run_side_by_side(tmp_path):
    # Each stage waits for the other's mark: run one after the other, the
    # first would give up after 20 s and fail.
    def meet(mine, theirs):
        return sh(f"touch {tmp_path / mine}; i=0; while [ ! -e {tmp_path / theirs} ]; do "
                  f"i=$((i + 1)); [ $i -lt 200 ] || exit 1; sleep 0.1; done")
    run([Stage("a", tmp_path / "a.log", meet("a", "b")), Stage("b", tmp_path / "b.log", meet("b", "a"))],
        out=io.StringIO())
