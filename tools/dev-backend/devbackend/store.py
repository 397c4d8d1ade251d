"""In-memory state of the development backend.

Everything lives in one asyncio event loop, so handlers read and change the
store without locks; nothing here awaits.
"""

from __future__ import annotations

import base64
import collections
import copy
import dataclasses
import datetime
import secrets
import uuid
from dataclasses import dataclass, field
from typing import Any, Optional

ENROLL_TOKEN_PREFIX = "enroll_"
API_KEY_PREFIX = "zk-"

# Route names that faults and request filters refer to. A plugged-in channel
# module adds its own (see ws.py).
CORE_ROUTES = ("enroll", "logs", "config", "error", "inventory", "download")

DEFAULT_MAX_RECORDED_BODY = 64 * 1024
DEFAULT_MAX_RECORDED_REQUESTS = 10000


def utc_now_text() -> str:
    return datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.%fZ")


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


@dataclass
class Store:
    initial_config: Any = field(default_factory=default_config)
    initial_tokens: tuple = ()
    static_keys: tuple = ()
    max_recorded_body: int = DEFAULT_MAX_RECORDED_BODY
    max_recorded_requests: int = DEFAULT_MAX_RECORDED_REQUESTS

    def __post_init__(self) -> None:
        self.routes = set(CORE_ROUTES)
        self.agents: dict[str, Agent] = {}
        self.agents_by_key: dict[str, Agent] = {}
        self.extra_keys: set[str] = set(self.static_keys)
        self.tokens: dict[str, Optional[str]] = {}  # token -> agent id that used it
        for token in self.initial_tokens:
            self.add_token(token)
        self.reset()

    # ----- recorded traffic -------------------------------------------------

    def reset(self, credentials: bool = False) -> None:
        """Forget recorded traffic, faults and configuration changes.

        Issued credentials survive unless asked, so that a running agent keeps
        working across test cases.
        """
        self.config = copy.deepcopy(self.initial_config)
        self.agent_configs: dict[str, Any] = {}
        self.faults: dict[str, collections.deque] = {}
        self.events: list[tuple[str, dict]] = []  # (agent id, record)
        self.event_arrivals: list[str] = []  # received_at of each entry of events
        self.channel_log: list[dict] = []  # control-channel messages, oldest first
        self.batches = 0
        self.requests: collections.deque = collections.deque(maxlen=self.max_recorded_requests)
        self.requests_seen = 0
        self.errors: list[dict] = []
        self.inventory: list[dict] = []
        if credentials:
            self.agents.clear()
            self.agents_by_key.clear()
            self.extra_keys = set(self.static_keys)
            self.tokens.clear()
            for token in self.initial_tokens:
                self.add_token(token)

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

    def add_events(self, agent_id: str, records: list) -> None:
        self.batches += 1
        self.events.extend((agent_id, record) for record in records)
        self.event_arrivals.extend([utc_now_text()] * len(records))

    def event_records(self, agent_id: Optional[str] = None) -> list[dict]:
        return [record for owner, record in self.events if agent_id is None or owner == agent_id]

    # ----- credentials ------------------------------------------------------

    def add_token(self, token: str) -> None:
        if not valid_enroll_token(token):
            raise ValueError(f"enrollment tokens begin with {ENROLL_TOKEN_PREFIX!r}")
        self.tokens.setdefault(token, None)

    def unused_tokens(self) -> list[str]:
        return [t for t, used_by in self.tokens.items() if used_by is None]

    def enroll(self, token: Any, facts: dict) -> Optional[Agent]:
        """Spends a one-time token; None when it is unknown or already used."""
        if not valid_enroll_token(token) or token not in self.tokens or self.tokens[token] is not None:
            return None
        agent = Agent(
            agent_id=str(uuid.uuid4()),
            api_key=API_KEY_PREFIX + secrets.token_urlsafe(32),
            token=token,
            enrolled_at=utc_now_text(),
            enrollment=facts,
        )
        self.tokens[token] = agent.agent_id
        self.agents[agent.agent_id] = agent
        self.agents_by_key[agent.api_key] = agent
        return agent

    def key_known(self, key: Optional[str]) -> bool:
        return bool(key) and (key in self.agents_by_key or key in self.extra_keys)

    def key_allows_agent(self, key: str, agent_id: str) -> bool:
        """Whether a known key may speak for agent_id.

        Issued keys belong to one agent; keys given by option or admin call
        are free for any agent id, so tests can skip enrollment.
        """
        agent = self.agents_by_key.get(key)
        return agent is None or agent.agent_id == agent_id

    def config_for_key(self, key: str) -> Any:
        agent = self.agents_by_key.get(key)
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
    # What the console page reads. Newest-first lists are by arrival order;
    # seq numbers are 1-based positions in arrival order.

    def add_channel_message(self, agent_id: str, message: dict) -> None:
        self.channel_log.append({"seq": len(self.channel_log) + 1, "agent_id": agent_id,
                                 "received_at": utc_now_text(), "message": message})

    def channel_messages(self, agent_id: Optional[str] = None, type: Optional[str] = None,
                         limit: int = 100) -> list[dict]:
        out = []
        for entry in reversed(self.channel_log):
            if len(out) >= limit:
                break
            if agent_id is not None and entry["agent_id"] != agent_id:
                continue
            if type is not None and _message_type(entry["message"]) != type:
                continue
            out.append(copy.deepcopy(entry))
        return out

    def agents_overview(self) -> list[dict]:
        latest: dict[str, dict] = {}  # agent id -> {"heartbeat": entry, "metrics": entry, "seen": time}
        for entry in self.channel_log:
            slot = latest.setdefault(entry["agent_id"], {})
            slot["seen"] = entry["received_at"]
            kind = _message_type(entry["message"])
            if kind in ("heartbeat", "metrics"):
                slot[kind] = entry
        requested: dict[str, str] = {}
        for request in self.requests:
            owner = _header(request["headers"], "X-Agent-ID")
            if owner:
                requested[owner] = request["time"]
        counts = collections.Counter(owner for owner, _ in self.events)
        out = []
        for agent in self.agents.values():
            slot = latest.get(agent.agent_id, {})
            facts = agent.enrollment if isinstance(agent.enrollment, dict) else {}
            seen = [t for t in (agent.enrolled_at, slot.get("seen"), requested.get(agent.agent_id)) if t]
            heartbeat, metrics = slot.get("heartbeat"), slot.get("metrics")
            out.append({
                "id": agent.agent_id,
                "hostname": facts.get("hostname"),
                # The agent names its OS in "platform" ("linux/amd64"); "os" where a client sends one.
                "os": facts.get("os") or facts.get("platform"),
                "enrolled_at": agent.enrolled_at,
                "last_seen": max(seen),  # same-width UTC texts sort by time
                "heartbeat": copy.deepcopy(heartbeat["message"]) if heartbeat else None,
                "heartbeat_at": heartbeat["received_at"] if heartbeat else None,
                "metrics": copy.deepcopy(metrics["message"]) if metrics else None,
                "metrics_at": metrics["received_at"] if metrics else None,
                "events": counts.get(agent.agent_id, 0),
            })
        return out

    def query_events(self, agent_id: Optional[str] = None, dataset: Optional[str] = None,
                     since_seq: Optional[int] = None, limit: int = 100) -> list[dict]:
        out = []
        for index in range(len(self.events) - 1, -1, -1):
            seq = index + 1
            if len(out) >= limit or (since_seq is not None and seq <= since_seq):
                break
            owner, record = self.events[index]
            if agent_id is not None and owner != agent_id:
                continue
            name = event_dataset(record)
            if dataset is not None and name != dataset:
                continue
            out.append({"seq": seq, "agent_id": owner, "dataset": name,
                        "received_at": self.event_arrivals[index], "record": copy.deepcopy(record)})
        return out

    def count_events(self, agent_id: Optional[str] = None, dataset: Optional[str] = None) -> int:
        return sum(1 for owner, record in self.events
                   if (agent_id is None or owner == agent_id)
                   and (dataset is None or event_dataset(record) == dataset))

    def dataset_counts(self, agent_id: Optional[str] = None) -> list[dict]:
        counts = collections.Counter(event_dataset(record) for owner, record in self.events
                                     if agent_id is None or owner == agent_id)
        return [{"dataset": name, "count": n} for name, n in counts.most_common()]

    def events_per_minute(self, minutes: int = 30, agent_id: Optional[str] = None) -> list[dict]:
        now = datetime.datetime.now(datetime.timezone.utc).replace(second=0, microsecond=0)
        buckets = [(now - datetime.timedelta(minutes=back)).strftime("%Y-%m-%dT%H:%MZ")
                   for back in range(max(minutes, 0) - 1, -1, -1)]
        counts = dict.fromkeys(buckets, 0)
        first = buckets[0] if buckets else None
        for index in range(len(self.events) - 1, -1, -1):
            minute = self.event_arrivals[index][:16] + "Z"
            if first is None or minute < first:
                break  # arrivals only grow, so everything before is older still
            if (agent_id is None or self.events[index][0] == agent_id) and minute in counts:
                counts[minute] += 1
        return [{"minute": m, "count": counts[m]} for m in buckets]


def event_dataset(record: Any) -> Optional[str]:
    """A record's dataset: its "dataset" member, else its "event.dataset" member."""
    if not isinstance(record, dict):
        return None
    for key in ("dataset", "event.dataset"):
        value = record.get(key)
        if isinstance(value, str):
            return value
    return None


def _message_type(message: Any) -> Optional[str]:
    if isinstance(message, dict) and isinstance(message.get("type"), str):
        return message["type"]
    return None


def _header(headers: dict, name: str) -> Optional[str]:
    for key, value in headers.items():
        if key.lower() == name.lower():
            return value
    return None
