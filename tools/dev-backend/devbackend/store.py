"""State of the development backend, kept in SQLite.

Agents, keys, tokens, missions documents and everything the agents sent live
in one database file (or in memory when no file is given), so a restarted
backend keeps its enrolled agents and their history. The recorded raw
requests and the queued faults are test tooling and stay in memory.

Handlers run in one asyncio event loop and call the store synchronously: each
write is one short transaction, so no call holds the loop for long. A lock
makes the store safe for threads too (tests, measurements).
"""

from __future__ import annotations

import base64
import collections
import collections.abc
import contextlib
import dataclasses
import datetime
import json
import os
import secrets
import sqlite3
import threading
import uuid
from dataclasses import dataclass, field
from types import MappingProxyType
from typing import Any, Callable, Iterable, Iterator, Optional

ENROLL_TOKEN_PREFIX = "enroll_"
API_KEY_PREFIX = "zk-"

# Route names that faults and request filters refer to. A plugged-in channel
# module adds its own (see ws.py).
CORE_ROUTES = ("enroll", "logs", "config", "error", "inventory", "download")

DEFAULT_MAX_RECORDED_BODY = 64 * 1024
DEFAULT_MAX_RECORDED_REQUESTS = 10000


TIME_FORMAT = "%Y-%m-%dT%H:%M:%S.%fZ"
MINUTE_FORMAT = "%Y-%m-%dT%H:%MZ"

SCHEMA_VERSION = 1
STATE_FILE_NAME = "state.sqlite3"
CHECKPOINT_INTERVAL_S = 0.5
WAL_RESTART_BYTES = 32 * 1024 * 1024

# The per-minute chart never asks for more than a week; a larger request is cut
# there rather than building millions of empty buckets.
MAX_CHART_MINUTES = 7 * 24 * 60


def utc_now() -> datetime.datetime:
    return datetime.datetime.now(datetime.timezone.utc)


def utc_now_text() -> str:
    return utc_now().strftime(TIME_FORMAT)


def default_config() -> dict:
    """A missions document that lets a fresh agent upload right away.

    The agent uploads its queue only while some log source is enabled, so the
    default enables the event log source.
    """
    return {
        "agent_id": "",
        "missions": [
            {
                "id": "dev-mission-1",
                "name": "Development",
                "description": "Default mission of the development backend",
                "config": {
                    "log_sources": {
                        "eventlog": {
                            "enabled": True,
                            "paths": ["Application", "System"],
                            "interval": "30s",
                        }
                    }
                },
                "created_at": "2024-01-01T00:00:00Z",
                "updated_at": "2024-01-01T00:00:00Z",
            }
        ],
        "synced_at": "2024-01-01T00:00:00Z",
    }


def new_enroll_token() -> str:
    return ENROLL_TOKEN_PREFIX + secrets.token_hex(12)


def valid_enroll_token(token: Any) -> bool:
    return isinstance(token, str) and token.startswith(ENROLL_TOKEN_PREFIX) and len(token) > len(ENROLL_TOKEN_PREFIX)


class FaultError(ValueError):
    """A fault description that cannot be applied."""


@dataclass
class Fault:
    route: str
    count: int = 1
    status: Optional[int] = None
    retry_after: Optional[str] = None
    delay_ms: int = 0
    drop: bool = False
    body: Any = None  # text, or any other JSON value sent as JSON

    @classmethod
    def from_json(cls, doc: Any, known_routes) -> "Fault":
        if not isinstance(doc, dict):
            raise FaultError("a fault is a JSON object")
        unknown = set(doc) - {"route", "count", "status", "retry_after", "delay_ms", "drop", "body"}
        if unknown:
            raise FaultError("unknown fault members: " + ", ".join(sorted(unknown)))
        route = doc.get("route")
        if route not in known_routes:
            raise FaultError(f"unknown route {route!r}; known: {', '.join(sorted(known_routes))}")
        count = doc.get("count", 1)
        if not _is_int(count) or count < 1:
            raise FaultError("count must be a positive integer")
        status = doc.get("status")
        if status is not None and (not _is_int(status) or not 200 <= status <= 599):
            raise FaultError("status must be an integer from 200 to 599")
        delay_ms = doc.get("delay_ms", 0)
        if not _is_int(delay_ms) or delay_ms < 0:
            raise FaultError("delay_ms must be a non-negative integer")
        drop = doc.get("drop", False)
        if not isinstance(drop, bool):
            raise FaultError("drop must be true or false")
        retry_after = doc.get("retry_after")
        if retry_after is not None:
            if isinstance(retry_after, bool) or not isinstance(retry_after, (str, int)):
                raise FaultError("retry_after must be a text or an integer")
            # Kept as text: tests also need values the agent must reject ("0", "-1", dates).
            retry_after = str(retry_after)
        if status is None and (retry_after is not None or "body" in doc):
            raise FaultError("retry_after and body need a status")
        if drop and status is not None:
            raise FaultError("drop and status exclude each other")
        if status is None and not drop and delay_ms == 0:
            raise FaultError("a fault needs a status, drop or delay_ms")
        return cls(route, count, status, retry_after, delay_ms, drop, doc.get("body"))

    def to_json(self) -> dict:
        return {
            "route": self.route,
            "count": self.count,
            "status": self.status,
            "retry_after": self.retry_after,
            "delay_ms": self.delay_ms,
            "drop": self.drop,
            "body": self.body,
        }


def _is_int(value: Any) -> bool:
    return isinstance(value, int) and not isinstance(value, bool)


@dataclass
class Agent:
    agent_id: str
    api_key: str
    token: str
    enrolled_at: str
    enrollment: dict  # host facts sent with the enrollment request

    def to_json(self) -> dict:
        return {
            "id": self.agent_id,
            "api_key": self.api_key,
            "token": self.token,
            "enrolled_at": self.enrolled_at,
            "enrollment": self.enrollment,
        }


class StateError(Exception):
    """A state database this backend cannot use."""


SCHEMA = """
CREATE TABLE IF NOT EXISTS agents (
    seq INTEGER PRIMARY KEY,
    id TEXT NOT NULL UNIQUE,
    api_key TEXT NOT NULL,            -- '' once revoked
    token TEXT NOT NULL,
    enrolled_at TEXT NOT NULL,
    enrollment TEXT NOT NULL,         -- JSON host facts
    last_seen TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS agents_by_key ON agents(api_key);

CREATE TABLE IF NOT EXISTS tokens (
    seq INTEGER PRIMARY KEY,
    token TEXT NOT NULL UNIQUE,
    agent_id TEXT                     -- NULL while unused
);

-- A rotated agent key: the one it replaced stays valid until the next rotation,
-- so uploads already under way when the agent switches do not fail.
CREATE TABLE IF NOT EXISTS key_rotations (
    agent_id TEXT PRIMARY KEY,
    version INTEGER NOT NULL,         -- of the current key (the enrolled key is 1)
    previous_key TEXT NOT NULL        -- '' when there is none or it was revoked
) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS key_rotations_by_previous_key ON key_rotations(previous_key);

-- Keys added through the admin side (keys given by option live in memory).
CREATE TABLE IF NOT EXISTS api_keys (key TEXT PRIMARY KEY) WITHOUT ROWID;

CREATE TABLE IF NOT EXISTS global_missions (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    document TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS agent_missions (
    agent_id TEXT PRIMARY KEY,
    document TEXT NOT NULL
) WITHOUT ROWID;

-- seq never goes back (AUTOINCREMENT), not even after a reset, so a page
-- polling with since_seq cannot miss what arrives next.
CREATE TABLE IF NOT EXISTS events (
    seq INTEGER PRIMARY KEY AUTOINCREMENT,
    agent_id TEXT NOT NULL,
    dataset TEXT,
    received_at TEXT NOT NULL,
    minute INTEGER NOT NULL,          -- Unix time // 60 of received_at
    record TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS events_by_agent ON events(agent_id);
CREATE INDEX IF NOT EXISTS events_by_dataset ON events(dataset);
CREATE INDEX IF NOT EXISTS events_by_agent_dataset ON events(agent_id, dataset);
CREATE INDEX IF NOT EXISTS events_by_minute ON events(minute);

-- Kept in step with events by every batch: COUNT(*) over a million rows is
-- too slow for a page that refreshes its counters every few seconds.
CREATE TABLE IF NOT EXISTS event_counts (
    agent_id TEXT NOT NULL,
    dataset TEXT,
    count INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS event_counts_by_key ON event_counts(agent_id, dataset);
CREATE TABLE IF NOT EXISTS event_minutes (
    agent_id TEXT NOT NULL,
    minute INTEGER NOT NULL,
    count INTEGER NOT NULL,
    PRIMARY KEY (agent_id, minute)
) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS event_minutes_by_minute ON event_minutes(minute);

CREATE TABLE IF NOT EXISTS channel_messages (
    seq INTEGER PRIMARY KEY AUTOINCREMENT,
    agent_id TEXT NOT NULL,
    type TEXT,
    received_at TEXT NOT NULL,
    message TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS channel_messages_by_agent_type ON channel_messages(agent_id, type);
CREATE INDEX IF NOT EXISTS channel_messages_by_type ON channel_messages(type);

CREATE TABLE IF NOT EXISTS errors (
    seq INTEGER PRIMARY KEY,
    received_at TEXT NOT NULL,
    agent_id_header TEXT,
    api_key_valid INTEGER NOT NULL,
    report TEXT NOT NULL              -- JSON: the parsed report, or the body as text
);

CREATE TABLE IF NOT EXISTS inventory (
    seq INTEGER PRIMARY KEY,
    agent_id TEXT NOT NULL,
    received_at TEXT NOT NULL,
    document TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS counters (
    name TEXT PRIMARY KEY,
    value INTEGER NOT NULL
) WITHOUT ROWID;
"""

# Forgotten by a reset; credentials go only when asked.
HISTORY_TABLES = ("events", "event_counts", "event_minutes", "channel_messages", "errors", "inventory",
                  "agent_missions", "counters")
CREDENTIAL_TABLES = ("agents", "tokens", "api_keys", "key_rotations")


# One encoder for all: json.dumps with options builds a new one at every call.
_dumps = json.JSONEncoder(ensure_ascii=False, separators=(",", ":")).encode


def dataset_of(record: dict) -> Optional[str]:
    """The record's "dataset" member, else its "event.dataset" member (flat
    or nested), else None."""
    for key in ("dataset", "event.dataset"):
        value = record.get(key)
        if isinstance(value, str):
            return value
    event = record.get("event")
    if isinstance(event, dict) and isinstance(event.get("dataset"), str):
        return event["dataset"]
    return None


def os_of(facts: Any) -> Optional[str]:
    """The OS an agent named when it enrolled: "os" where a client sends one, else
    the agent's own "os_name", else its "platform" ("linux/amd64")."""
    if not isinstance(facts, dict):
        return None
    for key in ("os", "os_name", "platform"):
        value = facts.get(key)
        if isinstance(value, str) and value:
            return value
    return None


def minute_of(moment: datetime.datetime) -> int:
    return int(moment.timestamp()) // 60


def minute_text(minute: int) -> str:
    return datetime.datetime.fromtimestamp(minute * 60, datetime.timezone.utc).strftime(MINUTE_FORMAT)


def _limit(limit: int) -> int:
    # SQLite reads a negative LIMIT as "no limit"; here it means nothing.
    return max(int(limit), 0)


@dataclass(eq=False)
class Store:
    initial_config: Any = field(default_factory=default_config)
    initial_tokens: tuple = ()
    static_keys: tuple = ()
    max_recorded_body: int = DEFAULT_MAX_RECORDED_BODY
    max_recorded_requests: int = DEFAULT_MAX_RECORDED_REQUESTS
    path: Any = None  # database file; None keeps the state in memory
    keep_stored_config: bool = False  # serve the stored missions document rather than initial_config
    clock: Callable[[], datetime.datetime] = utc_now

    def __post_init__(self) -> None:
        self.routes = set(CORE_ROUTES)
        self._lock = threading.RLock()
        self._static = set(self.static_keys)
        self._db = self._open()
        self._checkpointer = None
        if self.path is not None:
            self._start_checkpointer()
        self.agent_configs = AgentConfigs(self)
        for token in self.initial_tokens:
            self.add_token(token)
        with self._write() as db:
            stored = db.execute("SELECT 1 FROM global_missions").fetchone()
            if stored is None or not self.keep_stored_config:
                self._put_config(db, self.initial_config)
        self._reset_memory()

    def _open(self) -> sqlite3.Connection:
        target = ":memory:" if self.path is None else str(self.path)
        if self.path is not None:
            # Issued keys are stored as they are (the admin side shows them): owner
            # only. SQLite gives its -wal and -shm files the same mode.
            os.close(os.open(target, os.O_CREAT | os.O_RDWR, 0o600))
        # Autocommit mode: transactions are opened explicitly by _write().
        db = sqlite3.connect(target, isolation_level=None, check_same_thread=False)
        try:
            # Checked before anything is written: a file we cannot use stays as it was.
            version = db.execute("PRAGMA user_version").fetchone()[0]
            if version not in (0, SCHEMA_VERSION):
                raise StateError(f"state database {target} has schema version {version}; "
                                 f"this backend knows version {SCHEMA_VERSION}")
            db.execute("PRAGMA journal_mode=WAL")
            # WAL with NORMAL: commits do not wait for the disk; a power cut may lose
            # the last ones but never corrupts the file. Right for a development tool.
            db.execute("PRAGMA synchronous=NORMAL")
            db.execute("BEGIN IMMEDIATE")
            for statement in SCHEMA.split(";"):
                if statement.strip():
                    db.execute(statement)
            db.execute(f"PRAGMA user_version={SCHEMA_VERSION}")
            db.execute("COMMIT")
        except BaseException:
            db.close()
            raise
        return db

    def _start_checkpointer(self) -> None:
        """Copies the write-ahead log into the database from a thread of its own.

        SQLite would otherwise do it inside the commit that fills the log, and
        that commit's reads, writes and syncs would hold up the event loop.
        """
        self._db.execute("PRAGMA wal_autocheckpoint=0")
        # A log restarted from its beginning is cut back to this size.
        self._db.execute(f"PRAGMA journal_size_limit={WAL_RESTART_BYTES}")
        self._closing = threading.Event()
        db = sqlite3.connect(str(self.path), isolation_level=None, check_same_thread=False)
        wal = str(self.path) + "-wal"

        def run() -> None:
            try:
                while not self._closing.wait(CHECKPOINT_INTERVAL_S):
                    # Under steady ingest a passive pass never catches up with the
                    # writer, so the log would only grow: past the limit, writers
                    # wait for one pass that lets the next commit start the log anew.
                    try:
                        big = os.path.getsize(wal) > WAL_RESTART_BYTES
                    except OSError:
                        big = False
                    try:
                        db.execute(f"PRAGMA wal_checkpoint({'RESTART' if big else 'PASSIVE'})")
                    except sqlite3.Error:
                        pass  # busy now: the next round copies what is left
            finally:
                db.close()

        self._checkpointer = threading.Thread(target=run, name="devbackend-checkpoint", daemon=True)
        self._checkpointer.start()

    def close(self) -> None:
        if self._checkpointer is not None:
            self._closing.set()
            self._checkpointer.join()
            self._checkpointer = None
        with self._lock:
            # The last connection to close copies the rest of the log in.
            self._db.close()

    @contextlib.contextmanager
    def _write(self) -> Iterator[sqlite3.Connection]:
        """One transaction: all of it is stored, or nothing."""
        with self._lock:
            self._db.execute("BEGIN IMMEDIATE")
            try:
                yield self._db
            except BaseException:
                self._db.execute("ROLLBACK")
                raise
            self._db.execute("COMMIT")

    @contextlib.contextmanager
    def _read(self) -> Iterator[sqlite3.Connection]:
        """A consistent view across several statements."""
        with self._lock:
            self._db.execute("BEGIN")
            try:
                yield self._db
            finally:
                self._db.execute("COMMIT")

    def _now(self) -> datetime.datetime:
        return self.clock()

    # ----- recorded traffic -------------------------------------------------

    def _reset_memory(self) -> None:
        self.faults: dict[str, collections.deque] = {}
        self.requests: collections.deque = collections.deque(maxlen=self.max_recorded_requests)
        self.requests_seen = 0

    def reset(self, credentials: bool = False) -> None:
        """Forget recorded traffic, history, faults and configuration changes.

        Issued credentials survive unless asked, so that a running agent keeps
        working across test cases.
        """
        with self._write() as db:
            for table in HISTORY_TABLES:
                db.execute(f"DELETE FROM {table}")
            self._put_config(db, self.initial_config)
            if credentials:
                for table in CREDENTIAL_TABLES:
                    db.execute(f"DELETE FROM {table}")
                self._static = set(self.static_keys)
                for token in self.initial_tokens:
                    db.execute("INSERT OR IGNORE INTO tokens (token) VALUES (?)", (token,))
        self._reset_memory()

    def record_request(self, method: str, path: str, query: str, headers: dict, body: bytes, route: Optional[str]) -> dict:
        self.requests_seen += 1
        cap = self.max_recorded_body
        entry = {
            "seq": self.requests_seen,
            "time": utc_now_text(),
            "method": method,
            "path": path,
            "query": query,
            "route": route,
            "headers": headers,
            "body_size": len(body),
            "body_truncated": len(body) > cap,
            "status": None,
            "fault": None,
        }
        recorded = body[:cap]
        try:
            entry["body"] = recorded.decode("utf-8")
        except UnicodeDecodeError:
            entry["body"] = None
            entry["body_base64"] = base64.b64encode(recorded).decode("ascii")
        self.requests.append(entry)
        return entry

    def recorded_requests(self, route: Optional[str] = None) -> list[dict]:
        return [r for r in self.requests if route is None or r["route"] == route]

    def seen(self, agent_id: Optional[str], key: Optional[str]) -> None:
        """Notes that a request with this key (and X-Agent-ID) arrived now."""
        if not key:
            return
        with self._write() as db:
            owner = self._key_owner(db, key)
            if owner is not None:
                if agent_id not in (None, owner[0]):
                    return
                agent_id = owner[0]
            elif agent_id is None or not self._free_key(db, key):
                return
            db.execute("UPDATE agents SET last_seen = ? WHERE id = ?",
                       (self._now().strftime(TIME_FORMAT), agent_id))

    # ----- events -----------------------------------------------------------

    def add_events(self, agent_id: str, records: list) -> None:
        """Stores one accepted batch in one transaction."""
        now = self._now()
        received_at, minute = now.strftime(TIME_FORMAT), minute_of(now)
        rows = [(agent_id, dataset_of(r), received_at, minute, _dumps(r)) for r in records]
        per_dataset = collections.Counter(row[1] for row in rows)
        with self._write() as db:
            db.executemany(
                "INSERT INTO events (agent_id, dataset, received_at, minute, record) VALUES (?, ?, ?, ?, ?)", rows)
            for dataset, n in per_dataset.items():
                updated = db.execute("UPDATE event_counts SET count = count + ? WHERE agent_id = ? AND dataset IS ?",
                                     (n, agent_id, dataset)).rowcount
                if not updated:
                    db.execute("INSERT INTO event_counts (agent_id, dataset, count) VALUES (?, ?, ?)",
                               (agent_id, dataset, n))
            if rows:
                db.execute("INSERT INTO event_minutes (agent_id, minute, count) VALUES (?, ?, ?) "
                           "ON CONFLICT (agent_id, minute) DO UPDATE SET count = count + excluded.count",
                           (agent_id, minute, len(rows)))
            self._bump(db, "batches")

    def event_records(self, agent_id: Optional[str] = None) -> list[dict]:
        """Every stored record in arrival order."""
        with self._lock:
            if agent_id is None:
                rows = self._db.execute("SELECT record FROM events ORDER BY seq")
            else:
                rows = self._db.execute("SELECT record FROM events WHERE agent_id = ? ORDER BY seq", (agent_id,))
            return [json.loads(r[0]) for r in rows]

    @property
    def batches(self) -> int:
        with self._lock:
            row = self._db.execute("SELECT value FROM counters WHERE name = 'batches'").fetchone()
        return row[0] if row else 0

    @staticmethod
    def _bump(db: sqlite3.Connection, name: str) -> None:
        db.execute("INSERT INTO counters (name, value) VALUES (?, 1) "
                   "ON CONFLICT (name) DO UPDATE SET value = value + 1", (name,))

    # ----- error reports and inventory ----------------------------------------

    def add_error(self, agent_id_header: Optional[str], api_key_valid: bool, report: Any) -> dict:
        entry = {
            "received_at": self._now().strftime(TIME_FORMAT),
            "agent_id_header": agent_id_header,
            "api_key_valid": bool(api_key_valid),
            "report": report,
        }
        with self._write() as db:
            db.execute("INSERT INTO errors (received_at, agent_id_header, api_key_valid, report) VALUES (?, ?, ?, ?)",
                       (entry["received_at"], agent_id_header, int(bool(api_key_valid)), _dumps(report)))
        return entry

    @property
    def errors(self) -> tuple:
        with self._lock:
            rows = self._db.execute(
                "SELECT received_at, agent_id_header, api_key_valid, report FROM errors ORDER BY seq").fetchall()
        return tuple({"received_at": r[0], "agent_id_header": r[1], "api_key_valid": bool(r[2]),
                      "report": json.loads(r[3])} for r in rows)

    def add_inventory(self, agent_id: str, document: dict) -> dict:
        entry = {"agent_id": agent_id, "received_at": self._now().strftime(TIME_FORMAT), "document": document}
        with self._write() as db:
            db.execute("INSERT INTO inventory (agent_id, received_at, document) VALUES (?, ?, ?)",
                       (agent_id, entry["received_at"], _dumps(document)))
        return entry

    @property
    def inventory(self) -> tuple:
        with self._lock:
            rows = self._db.execute("SELECT agent_id, received_at, document FROM inventory ORDER BY seq").fetchall()
        return tuple({"agent_id": r[0], "received_at": r[1], "document": json.loads(r[2])} for r in rows)

    # ----- credentials ------------------------------------------------------

    def add_token(self, token: str) -> None:
        if not valid_enroll_token(token):
            raise ValueError(f"enrollment tokens begin with {ENROLL_TOKEN_PREFIX!r}")
        with self._write() as db:
            db.execute("INSERT OR IGNORE INTO tokens (token) VALUES (?)", (token,))

    def unused_tokens(self) -> list[str]:
        """Unused tokens in the order they were added, this start's own first
        (a restarted backend still knows the unused ones of earlier starts)."""
        with self._lock:
            tokens = [r[0] for r in self._db.execute("SELECT token FROM tokens WHERE agent_id IS NULL ORDER BY seq")]
        own = [t for t in self.initial_tokens if t in tokens]
        return list(dict.fromkeys(own + tokens))

    @property
    def tokens(self) -> MappingProxyType:
        """token -> id of the agent that used it (None while unused)."""
        with self._lock:
            return MappingProxyType(dict(self._db.execute("SELECT token, agent_id FROM tokens ORDER BY seq")))

    def enroll(self, token: Any, facts: dict) -> Optional[Agent]:
        """Spends a one-time token; None when it is unknown or already used."""
        if not valid_enroll_token(token):
            return None
        with self._write() as db:
            row = db.execute("SELECT agent_id FROM tokens WHERE token = ?", (token,)).fetchone()
            if row is None or row[0] is not None:
                return None
            agent = Agent(
                agent_id=str(uuid.uuid4()),
                api_key=API_KEY_PREFIX + secrets.token_urlsafe(32),
                token=token,
                enrolled_at=self._now().strftime(TIME_FORMAT),
                enrollment=facts,
            )
            db.execute("INSERT INTO agents (id, api_key, token, enrolled_at, enrollment, last_seen) "
                       "VALUES (?, ?, ?, ?, ?, ?)",
                       (agent.agent_id, agent.api_key, token, agent.enrolled_at, _dumps(facts), agent.enrolled_at))
            db.execute("UPDATE tokens SET agent_id = ? WHERE token = ?", (agent.agent_id, token))
        return agent

    _AGENT_COLUMNS = "id, api_key, token, enrolled_at, enrollment"

    @staticmethod
    def _agent(row) -> Agent:
        return Agent(agent_id=row[0], api_key=row[1], token=row[2], enrolled_at=row[3], enrollment=json.loads(row[4]))

    @staticmethod
    def _key_owner(db: sqlite3.Connection, key: str) -> Optional[tuple]:
        """(agent id,) of the agent whose current or previous key this is."""
        return (db.execute("SELECT id FROM agents WHERE api_key = ?", (key,)).fetchone()
                or db.execute("SELECT agent_id FROM key_rotations WHERE previous_key = ?", (key,)).fetchone())

    def _agent_by_key(self, key: Optional[str]) -> Optional[Agent]:
        if not key:
            return None
        with self._lock:
            owner = self._key_owner(self._db, key)
            row = None if owner is None else self._db.execute(
                f"SELECT {self._AGENT_COLUMNS} FROM agents WHERE id = ?", owner).fetchone()
        return None if row is None else self._agent(row)

    @property
    def agents(self) -> MappingProxyType:
        """id -> Agent, in enrollment order (a snapshot)."""
        with self._lock:
            rows = self._db.execute(f"SELECT {self._AGENT_COLUMNS} FROM agents ORDER BY seq").fetchall()
        return MappingProxyType({r[0]: self._agent(r) for r in rows})

    @property
    def agents_by_key(self) -> MappingProxyType:
        """Every key valid for one agent (its current one, and its previous one
        after a rotation) -> that agent."""
        agents = self.agents
        with self._lock:
            previous = self._db.execute("SELECT previous_key, agent_id FROM key_rotations "
                                        "WHERE previous_key != ''").fetchall()
        out = {key: agents[owner] for key, owner in previous if owner in agents}
        out.update((a.api_key, a) for a in agents.values() if a.api_key)
        return MappingProxyType(out)

    @property
    def extra_keys(self) -> frozenset:
        """Keys free for any agent id: given by option or added by admin call."""
        with self._lock:
            return frozenset(self._static | {r[0] for r in self._db.execute("SELECT key FROM api_keys")})

    def _free_key(self, db: sqlite3.Connection, key: str) -> bool:
        return key in self._static or db.execute("SELECT 1 FROM api_keys WHERE key = ?", (key,)).fetchone() is not None

    def add_api_keys(self, keys: Iterable[str]) -> None:
        with self._write() as db:
            db.executemany("INSERT OR IGNORE INTO api_keys (key) VALUES (?)", [(k,) for k in keys])

    def revoke_api_keys(self, keys: Iterable[str]) -> None:
        """Revokes free keys and issued ones alike."""
        keys = list(keys)
        with self._write() as db:
            for key in keys:
                self._static.discard(key)
                db.execute("DELETE FROM api_keys WHERE key = ?", (key,))
                db.execute("UPDATE agents SET api_key = '' WHERE api_key = ?", (key,))
                db.execute("UPDATE key_rotations SET previous_key = '' WHERE previous_key = ?", (key,))

    def rotate_agent_key(self, agent_id: str) -> tuple[str, int]:
        """Issues a new key for an enrolled agent: (the key, its version).

        The agent's current key stays valid until the next rotation; the one
        it replaced is revoked now. KeyError for an unknown agent.
        """
        new_key = API_KEY_PREFIX + secrets.token_urlsafe(32)
        with self._write() as db:
            row = db.execute("SELECT api_key FROM agents WHERE id = ?", (agent_id,)).fetchone()
            if row is None:
                raise KeyError(agent_id)
            rotated = db.execute("SELECT version FROM key_rotations WHERE agent_id = ?", (agent_id,)).fetchone()
            version = (rotated[0] if rotated else 1) + 1
            db.execute("INSERT INTO key_rotations (agent_id, version, previous_key) VALUES (?, ?, ?) "
                       "ON CONFLICT (agent_id) DO UPDATE SET version = excluded.version, "
                       "previous_key = excluded.previous_key", (agent_id, version, row[0]))
            db.execute("UPDATE agents SET api_key = ? WHERE id = ?", (new_key, agent_id))
        return new_key, version

    def key_known(self, key: Optional[str]) -> bool:
        if not key:
            return False
        with self._lock:
            return self._free_key(self._db, key) or self._agent_by_key(key) is not None

    def key_allows_agent(self, key: str, agent_id: str) -> bool:
        """Whether a known key may speak for agent_id.

        Issued keys belong to one agent; keys given by option or admin call
        are free for any agent id, so tests can skip enrollment.
        """
        agent = self._agent_by_key(key)
        return agent is None or agent.agent_id == agent_id

    # ----- missions documents -------------------------------------------------

    @property
    def config(self) -> Any:
        """The missions document served to agents without one of their own."""
        with self._lock:
            return json.loads(self._db.execute("SELECT document FROM global_missions").fetchone()[0])

    @config.setter
    def config(self, doc: Any) -> None:
        with self._write() as db:
            self._put_config(db, doc)

    @staticmethod
    def _put_config(db: sqlite3.Connection, doc: Any) -> None:
        db.execute("INSERT INTO global_missions (id, document) VALUES (1, ?) "
                   "ON CONFLICT (id) DO UPDATE SET document = excluded.document", (_dumps(doc),))

    def config_for_key(self, key: str) -> Any:
        agent = self._agent_by_key(key)
        if agent is not None and agent.agent_id in self.agent_configs:
            return self.agent_configs[agent.agent_id]
        return self.config

    # ----- faults -----------------------------------------------------------

    def add_fault(self, fault: Fault) -> None:
        self.faults.setdefault(fault.route, collections.deque()).append(fault)

    def take_fault(self, route: Optional[str]) -> Optional[Fault]:
        """The fault for this request of route, used up one request at a time.

        Faults of one route apply in the order they were added.
        """
        queue = self.faults.get(route) if route else None
        if not queue:
            return None
        fault = queue[0]
        applied = dataclasses.replace(fault)
        fault.count -= 1
        if fault.count == 0:
            queue.popleft()
        return applied

    def pending_faults(self) -> list[dict]:
        return [f.to_json() for queue in self.faults.values() for f in queue]

    # ----- console queries --------------------------------------------------

    def add_channel_message(self, agent_id: str, message: dict) -> None:
        """Stores a message an agent sent on the control channel."""
        if not isinstance(message, dict):
            raise TypeError("a control-channel message is a JSON object")
        kind = message.get("type")
        received_at = self._now().strftime(TIME_FORMAT)
        with self._write() as db:
            db.execute("INSERT INTO channel_messages (agent_id, type, received_at, message) VALUES (?, ?, ?, ?)",
                       (agent_id, kind if isinstance(kind, str) else None, received_at, _dumps(message)))
            db.execute("UPDATE agents SET last_seen = ? WHERE id = ?", (received_at, agent_id))

    def channel_messages(self, agent_id: Optional[str] = None, type: Optional[str] = None,
                         limit: int = 100) -> list[dict]:
        """Newest first."""
        where, params = self._filters(("agent_id", agent_id), ("type", type))
        with self._lock:
            rows = self._db.execute(
                f"SELECT seq, agent_id, received_at, message FROM channel_messages{where} ORDER BY seq DESC LIMIT ?",
                (*params, _limit(limit))).fetchall()
        return [{"seq": r[0], "agent_id": r[1], "received_at": r[2], "message": json.loads(r[3])} for r in rows]

    def agents_overview(self) -> list[dict]:
        """One entry per enrolled agent, in enrollment order."""
        out = []
        with self._read() as db:
            agents = db.execute("SELECT id, enrollment, enrolled_at, last_seen FROM agents ORDER BY seq").fetchall()
            for agent_id, enrollment, enrolled_at, last_seen in agents:
                facts = json.loads(enrollment)
                entry = {
                    "id": agent_id,
                    "hostname": facts.get("hostname") if isinstance(facts, dict) else None,
                    "os": os_of(facts),
                    "enrolled_at": enrolled_at,
                    "last_seen": last_seen,
                }
                for kind in ("heartbeat", "metrics"):
                    row = db.execute("SELECT message, received_at FROM channel_messages "
                                     "WHERE agent_id = ? AND type = ? ORDER BY seq DESC LIMIT 1",
                                     (agent_id, kind)).fetchone()
                    entry[kind] = None if row is None else json.loads(row[0])
                    entry[kind + "_at"] = None if row is None else row[1]
                entry["events"] = db.execute("SELECT COALESCE(SUM(count), 0) FROM event_counts WHERE agent_id = ?",
                                             (agent_id,)).fetchone()[0]
                out.append(entry)
        return out

    def query_events(self, agent_id: Optional[str] = None, dataset: Optional[str] = None,
                     since_seq: Optional[int] = None, limit: int = 100) -> list[dict]:
        """Newest first; since_seq keeps only events after that one."""
        where, params = self._filters(("agent_id", agent_id), ("dataset", dataset))
        if since_seq is not None:
            where += (" AND" if where else " WHERE") + " seq > ?"
            params.append(int(since_seq))
        with self._lock:
            rows = self._db.execute(
                f"SELECT seq, agent_id, dataset, received_at, record FROM events{where} ORDER BY seq DESC LIMIT ?",
                (*params, _limit(limit))).fetchall()
        return [{"seq": r[0], "agent_id": r[1], "dataset": r[2], "received_at": r[3], "record": json.loads(r[4])}
                for r in rows]

    def count_events(self, agent_id: Optional[str] = None, dataset: Optional[str] = None) -> int:
        where, params = self._filters(("agent_id", agent_id), ("dataset", dataset))
        with self._lock:
            return self._db.execute(f"SELECT COALESCE(SUM(count), 0) FROM event_counts{where}", params).fetchone()[0]

    def dataset_counts(self, agent_id: Optional[str] = None) -> list[dict]:
        """Largest first (ties by name, events without a dataset last)."""
        where, params = self._filters(("agent_id", agent_id))
        with self._lock:
            rows = self._db.execute(
                f"SELECT dataset, SUM(count) AS n FROM event_counts{where} GROUP BY dataset "
                "ORDER BY n DESC, dataset IS NULL, dataset", params).fetchall()
        return [{"dataset": r[0], "count": r[1]} for r in rows]

    def events_per_minute(self, minutes: int = 30, agent_id: Optional[str] = None) -> list[dict]:
        """The last `minutes` minutes up to the current one, oldest first,
        minutes without events included."""
        minutes = min(max(int(minutes), 0), MAX_CHART_MINUTES)
        if minutes == 0:
            return []
        last = minute_of(self._now())
        first = last - minutes + 1
        where, params = self._filters(("agent_id", agent_id))
        where += (" AND" if where else " WHERE") + " minute BETWEEN ? AND ?"
        with self._lock:
            counts = dict(self._db.execute(
                f"SELECT minute, SUM(count) FROM event_minutes{where} GROUP BY minute", (*params, first, last)))
        return [{"minute": minute_text(m), "count": counts.get(m, 0)} for m in range(first, last + 1)]

    @staticmethod
    def _filters(*pairs: tuple) -> tuple[str, list]:
        """' WHERE a = ? AND ...' for the pairs whose value is not None."""
        given = [(column, value) for column, value in pairs if value is not None]
        if not given:
            return "", []
        return " WHERE " + " AND ".join(f"{column} = ?" for column, _ in given), [v for _, v in given]


class AgentConfigs(collections.abc.MutableMapping):
    """Per-agent missions documents, read and written through the database."""

    def __init__(self, store: Store) -> None:
        self._store = store

    def __getitem__(self, agent_id: str) -> Any:
        with self._store._lock:
            row = self._store._db.execute("SELECT document FROM agent_missions WHERE agent_id = ?",
                                          (agent_id,)).fetchone()
        if row is None:
            raise KeyError(agent_id)
        return json.loads(row[0])

    def __setitem__(self, agent_id: str, doc: Any) -> None:
        with self._store._write() as db:
            db.execute("INSERT INTO agent_missions (agent_id, document) VALUES (?, ?) "
                       "ON CONFLICT (agent_id) DO UPDATE SET document = excluded.document", (agent_id, _dumps(doc)))

    def __delitem__(self, agent_id: str) -> None:
        with self._store._write() as db:
            if not db.execute("DELETE FROM agent_missions WHERE agent_id = ?", (agent_id,)).rowcount:
                raise KeyError(agent_id)

    def __contains__(self, agent_id: object) -> bool:
        with self._store._lock:
            return self._store._db.execute("SELECT 1 FROM agent_missions WHERE agent_id = ?",
                                           (agent_id,)).fetchone() is not None

    def __iter__(self) -> Iterator[str]:
        with self._store._lock:
            ids = [r[0] for r in self._store._db.execute("SELECT agent_id FROM agent_missions ORDER BY agent_id")]
        return iter(ids)

    def __len__(self) -> int:
        with self._store._lock:
            return self._store._db.execute("SELECT COUNT(*) FROM agent_missions").fetchone()[0]
