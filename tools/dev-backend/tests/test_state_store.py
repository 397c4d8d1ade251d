import datetime
import sqlite3
import threading

import pytest

from devbackend_testing import STATIC_KEY, agent_headers, enroll
from devbackend.client import DevBackend, StartError
from devbackend.store import STATE_FILE_NAME, StateError, Store

T0 = datetime.datetime(2026, 3, 1, 12, 0, 0, tzinfo=datetime.timezone.utc)


class StepClock:
    """The store's clock, moved by hand."""

    def __init__(self, now=T0):
        self.now = now

    def __call__(self):
        return self.now

    def advance(self, **delta):
        self.now += datetime.timedelta(**delta)


def at(clock):
    return clock.now.strftime("%Y-%m-%dT%H:%M:%S.%fZ")


# ----- restart ----------------------------------------------------------------

def test_restart_keeps_agents_keys_missions_and_history(tmp_path):
    backend = DevBackend(tmp_path, plain=True)
    with backend:
        agent_id, key = enroll(backend)
        used_token = backend.agents()[0]["token"]
        headers = agent_headers(agent_id, key)
        assert backend.call_api("POST", f"/ingest/{agent_id}/logs", [{"n": 1}, {"n": 2}], headers=headers).status == 200
        inv = backend.call_api("POST", f"/ingest/{agent_id}/inventory", {"os": "linux"},
                               headers={**headers, "Authorization": f"Bearer {key}"})
        assert inv.status == 200
        assert backend.call_api("POST", "/ingest/error", {"error": "boom"}, headers=headers).status == 200
        backend.set_config({"missions": ["global"]})
        backend.set_config({"missions": ["own"]}, agent_id=agent_id)
        backend.add_api_keys("zk-added")
        agents_before, errors_before = backend.agents(), backend.errors()
    # Keys are stored as issued: the file is for its owner only.
    assert (tmp_path / STATE_FILE_NAME).stat().st_mode & 0o077 == 0

    with backend:  # the same state folder, a new process
        assert backend.agents() == agents_before
        assert backend.errors() == errors_before
        assert [d["document"] for d in backend.inventory()] == [{"os": "linux"}]
        assert backend.call_api("POST", f"/ingest/{agent_id}/logs", [{"n": 3}], headers=headers).status == 200
        assert [e["n"] for e in backend.events()] == [1, 2, 3]
        assert backend.admin("GET", "/events")["batches"] == 2
        assert backend.call_api("GET", "/agent/config", headers={"X-API-Key": key}).json() == {"missions": ["own"]}
        assert backend.admin("GET", "/config") == {"missions": ["global"]}
        assert "zk-added" in backend.admin("GET", "/agents")["api_keys"]
        again = backend.call_api("POST", "/ingest/enroll", {"token": used_token})
        assert again.status == 401  # a spent token stays spent
        # This start's own token is the one handed to a new agent, not an older unused one.
        assert backend.info["agent_env"]["ZARVO_ENROLLMENT_TOKEN"] == backend.info["enroll_tokens"][0]
        assert backend.info["enroll_tokens"][0] in backend.admin("GET", "/tokens")["unused"]


def test_config_file_replaces_the_stored_missions_at_start(tmp_path):
    with DevBackend(tmp_path, plain=True) as backend:
        backend.set_config({"missions": ["edited"]})
    with DevBackend(tmp_path, plain=True, config={"missions": ["from file"]}) as backend:
        assert backend.admin("GET", "/config") == {"missions": ["from file"]}


@pytest.mark.parametrize("content, message", [
    (b"this is not a database, just some text" * 100, "not a database"),
    (None, "schema version 99"),
], ids=["garbage", "newer-schema"])
def test_unusable_state_database_stops_the_start_with_one_line(tmp_path, content, message):
    path = tmp_path / STATE_FILE_NAME
    if content is None:
        db = sqlite3.connect(path)
        db.execute("PRAGMA user_version=99")
        db.close()
    else:
        path.write_bytes(content)
    before = path.read_bytes()
    with pytest.raises(StartError, match=message):
        DevBackend(tmp_path, plain=True).start()
    assert path.read_bytes() == before  # left as it was


def test_newer_schema_is_refused_by_the_store(tmp_path):
    path = tmp_path / STATE_FILE_NAME
    Store(path=path).close()
    db = sqlite3.connect(path)
    db.execute("PRAGMA user_version=2")
    db.close()
    with pytest.raises(StateError, match="schema version 2"):
        Store(path=path)


# ----- console queries on a small fixture -------------------------------------

@pytest.fixture
def clock():
    return StepClock()


@pytest.fixture
def fixture(clock):
    """Two agents; events in minutes 0, 0 and 2 (minute 1 empty); clock in minute 3."""
    store = Store(clock=clock, initial_tokens=("enroll_a", "enroll_b"))
    a = store.enroll("enroll_a", {"hostname": "alpha", "os_name": "linux"}).agent_id
    b = store.enroll("enroll_b", {}).agent_id
    store.add_events(a, [{"id": 1, "dataset": "shell"}, {"id": 2, "event.dataset": "docker"}])
    clock.advance(seconds=30)
    store.add_events(b, [{"id": 3, "dataset": "shell"}, {"id": 4}])
    clock.advance(minutes=2)
    store.add_events(a, [{"id": 5, "dataset": "shell"}])
    clock.advance(minutes=1)
    yield store, a, b
    store.close()


def ids(events):
    return [e["record"]["id"] for e in events]


@pytest.mark.parametrize("record, dataset", [
    ({"dataset": "shell.history", "event.dataset": "other"}, "shell.history"),
    ({"event.dataset": "docker.container"}, "docker.container"),
    ({"event": {"dataset": "nested.form"}}, "nested.form"),
    ({"dataset": 7, "event.dataset": "fallback"}, "fallback"),
    ({"message": "no dataset"}, None),
])
def test_dataset_comes_from_the_record(record, dataset):
    store = Store()
    store.add_events("agent-1", [record])
    [event] = store.query_events()
    assert event["dataset"] == dataset and event["record"] == record
    assert store.dataset_counts() == [{"dataset": dataset, "count": 1}]


@pytest.mark.parametrize("kwargs, expected", [
    ({}, [5, 4, 3, 2, 1]),
    ({"limit": 2}, [5, 4]),
    ({"limit": 0}, []),
    ({"limit": -1}, []),
    ({"agent_id": "A"}, [5, 2, 1]),
    ({"dataset": "shell"}, [5, 3, 1]),
    ({"agent_id": "A", "dataset": "shell"}, [5, 1]),
    ({"agent_id": "B", "dataset": "docker"}, []),
    ({"agent_id": "nobody"}, []),
    ({"since_seq": 3}, [5, 4]),
    ({"since_seq": 3, "dataset": "shell"}, [5]),
    ({"since_seq": 5}, []),
])
def test_query_events_filters_newest_first(fixture, kwargs, expected):
    store, a, b = fixture
    kwargs = {k: {"A": a, "B": b}.get(v, v) for k, v in kwargs.items()}
    assert ids(store.query_events(**kwargs)) == expected


def test_query_events_entry_shape(fixture):
    store, a, _ = fixture
    newest = store.query_events(limit=1)[0]
    assert newest == {"seq": 5, "agent_id": a, "dataset": "shell",
                      "received_at": "2026-03-01T12:02:30.000000Z", "record": {"id": 5, "dataset": "shell"}}


def test_counts_follow_the_filters(fixture):
    store, a, b = fixture
    assert [store.count_events(), store.count_events(agent_id=a), store.count_events(dataset="shell"),
            store.count_events(agent_id=b, dataset="shell"), store.count_events(dataset="none")] == [5, 3, 3, 1, 0]
    assert store.dataset_counts() == [{"dataset": "shell", "count": 3}, {"dataset": "docker", "count": 1},
                                      {"dataset": None, "count": 1}]
    assert store.dataset_counts(agent_id=b) == [{"dataset": "shell", "count": 1}, {"dataset": None, "count": 1}]


def test_events_per_minute_includes_empty_minutes(fixture):
    store, a, b = fixture
    assert store.events_per_minute(5) == [
        {"minute": "2026-03-01T11:59Z", "count": 0},
        {"minute": "2026-03-01T12:00Z", "count": 4},
        {"minute": "2026-03-01T12:01Z", "count": 0},
        {"minute": "2026-03-01T12:02Z", "count": 1},
        {"minute": "2026-03-01T12:03Z", "count": 0},
    ]
    assert [m["count"] for m in store.events_per_minute(4, agent_id=b)] == [2, 0, 0, 0]
    assert [m["count"] for m in store.events_per_minute(2, agent_id=a)] == [1, 0]
    assert store.events_per_minute(0) == []


def test_reset_forgets_history_but_seq_goes_on(fixture):
    store, a, _ = fixture
    store.add_channel_message(a, {"type": "heartbeat"})
    store.reset()
    assert (store.query_events(), store.count_events(), store.channel_messages()) == ([], 0, [])
    assert sum(m["count"] for m in store.events_per_minute(10)) == 0
    store.add_events(a, [{"id": 6}])
    # A page polling with since_seq=5 must see what arrives after a reset.
    assert ids(store.query_events(since_seq=5)) == [6]
    assert a in store.agents  # credentials kept


def test_agents_overview_shows_latest_heartbeat_and_metrics(fixture, clock):
    store, a, b = fixture
    store.add_channel_message(a, {"type": "heartbeat", "n": 1})
    store.add_channel_message(a, {"type": "metrics", "cpu": 3})
    clock.advance(seconds=10)
    store.add_channel_message(a, {"type": "heartbeat", "n": 2})
    heartbeat_at = at(clock)
    clock.advance(seconds=5)
    store.add_channel_message(a, {"type": "command_response", "id": "c1"})
    last = at(clock)

    first, second = store.agents_overview()
    assert first == {
        "id": a, "hostname": "alpha", "os": "linux", "enrolled_at": "2026-03-01T12:00:00.000000Z",
        "last_seen": last,
        "heartbeat": {"type": "heartbeat", "n": 2}, "heartbeat_at": heartbeat_at,
        "metrics": {"type": "metrics", "cpu": 3}, "metrics_at": "2026-03-01T12:03:30.000000Z",
        "events": 3,
    }
    assert second == {"id": b, "hostname": None, "os": None, "enrolled_at": "2026-03-01T12:00:00.000000Z",
                      "last_seen": "2026-03-01T12:00:00.000000Z", "heartbeat": None, "heartbeat_at": None,
                      "metrics": None, "metrics_at": None, "events": 2}


def test_channel_messages_newest_first_with_filters(fixture):
    store, a, b = fixture
    for agent, kind in [(a, "heartbeat"), (b, "heartbeat"), (a, "metrics"), (a, "heartbeat")]:
        store.add_channel_message(agent, {"type": kind})
    store.add_channel_message(b, {"no": "type"})
    seqs = [m["seq"] for m in store.channel_messages()]
    assert seqs == sorted(seqs, reverse=True) and len(seqs) == 5
    assert [(m["agent_id"], m["message"].get("type")) for m in store.channel_messages(type="heartbeat")] == \
        [(a, "heartbeat"), (b, "heartbeat"), (a, "heartbeat")]
    assert len(store.channel_messages(agent_id=a, type="heartbeat", limit=1)) == 1
    assert store.channel_messages(agent_id=b, limit=1)[0]["message"] == {"no": "type"}
    with pytest.raises(TypeError):
        store.add_channel_message(a, ["not", "an", "object"])


@pytest.mark.parametrize("header, key, seen", [
    ("A", "own", "A"),        # issued key, its own agent
    (None, "own", "A"),       # issued key without X-Agent-ID
    ("B", "own", None),       # issued key naming another agent: refused, not noted
    ("B", "static", "B"),     # a free key speaks for the agent it names
    (None, "static", None),
    ("A", "zk-unknown", None),
    ("A", None, None),
])
def test_requests_move_last_seen(clock, header, key, seen):
    store = Store(clock=clock, initial_tokens=("enroll_a", "enroll_b"), static_keys=("zk-static",))
    agents = {"A": store.enroll("enroll_a", {}), "B": store.enroll("enroll_b", {})}
    keys = {"own": agents["A"].api_key, "static": "zk-static"}
    clock.advance(minutes=5)
    store.seen(agents[header].agent_id if header else None, keys.get(key, key))
    moved = [e["id"] for e in store.agents_overview() if e["last_seen"] == at(clock)]
    assert moved == ([agents[seen].agent_id] if seen else [])


@pytest.mark.parametrize("facts, os", [
    ({"os": "plan9", "os_name": "Debian", "platform": "linux/amd64"}, "plan9"),
    ({"os_name": "Debian GNU/Linux", "platform": "linux/amd64"}, "Debian GNU/Linux"),
    ({"os_name": "", "platform": "windows/amd64"}, "windows/amd64"),  # the agent's own facts, no name
    ({"hostname": "h"}, None),
])
def test_overview_os_comes_from_the_enrollment_facts(facts, os):
    store = Store(initial_tokens=("enroll_a",))
    store.enroll("enroll_a", facts)
    assert [e["os"] for e in store.agents_overview()] == [os]


def test_rotated_key_keeps_the_one_before_until_the_next_rotation_across_restarts(tmp_path, clock):
    path = tmp_path / STATE_FILE_NAME
    store = Store(path=path, clock=clock, initial_tokens=("enroll_a", "enroll_b"))
    a = store.enroll("enroll_a", {})
    other = store.enroll("enroll_b", {})
    with pytest.raises(KeyError):
        store.rotate_agent_key("no-such-agent")
    second, version = store.rotate_agent_key(a.agent_id)
    assert version == 2 and second.startswith("zk-") and second != a.api_key
    store.close()

    store = Store(path=path, clock=clock)
    first = a.api_key
    assert [store.key_known(k) for k in (first, second)] == [True, True]
    assert store.key_allows_agent(first, a.agent_id) and not store.key_allows_agent(first, other.agent_id)
    assert store.agents[a.agent_id].api_key == second
    clock.advance(minutes=1)
    store.seen(a.agent_id, first)  # an upload still under way with the key before
    assert store.agents_overview()[0]["last_seen"] == at(clock)

    third, version = store.rotate_agent_key(a.agent_id)
    assert version == 3
    assert [store.key_known(k) for k in (first, second, third)] == [False, True, True]
    assert {k: v.agent_id for k, v in store.agents_by_key.items() if v.agent_id == a.agent_id} == \
        {second: a.agent_id, third: a.agent_id}

    store.revoke_api_keys([second])
    assert [store.key_known(k) for k in (second, third)] == [False, True]
    store.revoke_api_keys([third])  # no key left: the next rotation keeps none from before
    fourth, version = store.rotate_agent_key(a.agent_id)
    assert version == 4 and set(store.agents_by_key) == {fourth, other.api_key}

    store.reset(credentials=True)
    assert not store.key_known(fourth) and store.agents_by_key == {}
    store.close()


# ----- concurrency ------------------------------------------------------------

def test_concurrent_ingest_and_queries_see_whole_batches(tmp_path):
    """A reader on its own connection (as a second process would be) sees every
    batch whole or not at all while the writer goes on."""
    path = tmp_path / STATE_FILE_NAME
    writer = Store(path=path)
    reader = Store(path=path, keep_stored_config=True)
    batches, size = 200, 50
    done = threading.Event()
    failures = []

    def ingest():
        try:
            for b in range(batches):
                writer.add_events(f"agent-{b % 3}", [{"b": b, "i": i, "dataset": f"d{i % 4}"} for i in range(size)])
        finally:
            done.set()

    def watch():
        last = 0
        while not done.is_set():
            count = reader.count_events()
            newest = reader.query_events(limit=size)
            if count % size or count < last:
                failures.append(f"count {count} after {last}")
            if len({e["record"]["b"] for e in newest}) > 1:
                failures.append("the newest events mix batches")
            if sum(d["count"] for d in reader.dataset_counts()) < count:
                failures.append("dataset counts behind the total")
            last = count

    threads = [threading.Thread(target=ingest), threading.Thread(target=watch)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []
    assert reader.count_events() == batches * size == len(reader.event_records())
    assert reader.batches == batches
    writer.close()
    reader.close()


def test_concurrent_http_ingest_keeps_every_event(backend):
    """Parallel uploads through the real handler while the admin side reads."""
    agents = [enroll(backend) for _ in range(3)]
    errors = []

    def upload(agent_id, key):
        for n in range(20):
            resp = backend.call_api("POST", f"/ingest/{agent_id}/logs", [{"n": n, "i": i} for i in range(25)],
                                    headers=agent_headers(agent_id, key))
            if resp.status != 200:
                errors.append(resp)

    threads = [threading.Thread(target=upload, args=agent) for agent in agents]
    threads.append(threading.Thread(target=upload, args=("free-agent", STATIC_KEY)))
    for t in threads:
        t.start()
    while any(t.is_alive() for t in threads):
        assert backend.event_count() % 25 == 0
    for t in threads:
        t.join()
    assert errors == []
    assert backend.event_count() == 4 * 20 * 25
    assert backend.event_count(agent_id=agents[0][0]) == 20 * 25
