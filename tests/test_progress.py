"""Progress bars: only on a terminal, only for large work, and off by an environment variable."""

import io

import pytest

from corvane import _progress


class _Terminal(io.StringIO):
    def isatty(self):
        return True


@pytest.mark.parametrize(
    "tty,env,total,shown",
    [
        (True, None, 200_000, True),
        (True, None, 99_999, False),
        (False, None, 200_000, False),
        (True, "0", 200_000, False),
        (True, "off", 200_000, False),
    ],
    ids=["terminal-large", "small", "not-a-terminal", "env-0", "env-off"],
)
def test_bar_is_shown_only_when_wanted(monkeypatch, tty, env, total, shown):
    pytest.importorskip("tqdm")
    stream = _Terminal() if tty else io.StringIO()
    monkeypatch.setattr("sys.stderr", stream)
    if env is None:
        monkeypatch.delenv("CORVANE_PROGRESS", raising=False)
    else:
        monkeypatch.setenv("CORVANE_PROGRESS", env)
    with _progress.bar(total=total, desc="flush") as bar:
        bar.update(total)
    assert ("flush" in stream.getvalue()) == shown
