"""A minute of the adversarial soak against the installed service: nothing but the genuine core
runs, and the application gets every answer (its figures are printed, not judged)."""
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "bench"))
import adversarial_soak  # noqa: E402


def soak():
    """A minute's soak; once more if Wine's own server ended by itself (which fails the suite the
    second time). A failure of the helper is never run again."""
    try:
        return adversarial_soak.run(seconds=50, requests=20000, warm_up=10, flood_keep=3000)
    except adversarial_soak.WineServerEnded as ended:
        print(f"{ended}\nThe soak runs once more.")
        return adversarial_soak.run(seconds=50, requests=20000, warm_up=10, flood_keep=3000)


def test_under_every_attack_only_the_genuine_core_runs_and_the_application_is_answered():
    figures = soak()
    print("\n".join(adversarial_soak.report(figures)))
    roles = figures["roles"]
    app = roles["application"]
    renames, flips = roles["Windows renames (MoveFileW)"], roles["Linux-side link flips"]
    markers = figures["markers"]
    assert not markers["rename"], f"the marker ran after Windows renames: {markers['rename'][:3]}"
    assert not markers["link"], f"the marker ran after Linux-side link flips: {markers['link'][:3]}"
    assert not figures["pipe_opened"], "the service opened the silent pipe"
    assert app["requests"] > 500, f"the application made only {app['requests']} requests"
    assert not app["failures"], f"the application went without {len(app['failures'])} answers: {app['failures'][:5]}"
    # The swaps must have let starts through, or the marker's silence proves nothing.
    for side in (renames, flips):
        assert "started: " in side["detail"], side
