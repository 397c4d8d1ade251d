"""An outage of the backend while events keep flowing: refused connections until the upload
breaker opens, then 503 answers and 429 with Retry-After that the retries ride out, then health.
Everything arrives exactly once, the agent's memory stays flat, it does not spin while it waits,
and the breaker writes its lines as specified.

The delays are the agent's own (retries 2 s and 4 s, run loop back-off from 2 s, 30 s open); the
test keeps its wall time short by having the agent fetch its missions at once over the control
channel and by answering 429 with "Retry-After: 1"."""
import time

from devbackend.client import DevBackend

from e2e_support import channel_env
from reliability_support import Producer, Relay, cpu_seconds, delivery, log_lines_with, rss_kib

MISSIONS = {"missions": [{"name": "Outage", "config": {"log_sources": {"eventlog": {"enabled": True}}}}]}
RATE = 20  # events per second
# RSS may grow by the back-log held in memory: at most one batch, buffers, the TLS session; a leak
# of the held-back events would show as several MiB.
RSS_TOLERANCE_KIB = 4096
# CPU while the breaker is open and the run loop backs off: the WebSocket retries and the
# refused uploads only.
IDLE_CPU_SHARE = 0.02

BREAKER = "Circuit breaker 'log-upload': "


def test_outage_then_recovery_delivers_everything_once(agent_env, tmp_path, channel_agents):
    with DevBackend(tmp_path / "backend", config=MISSIONS) as backend:
        relay = Relay(int(backend.api_url.split(":")[2].split("/")[0]))
        env = channel_env(agent_env, backend, POLL_INTERVAL="2s")
        env["API_URL"] = f"https://127.0.0.1:{relay.port}/api/v1"
        queue = tmp_path / "data" / "queue.jsonl"
        producer = Producer(queue, RATE).start()
        agent = channel_agents(backend, env)
        pid = agent.proc.pid
        try:
            backend.wait_for_ws(timeout=30)
            syncs = len(backend.requests(route="config"))
            backend.ws_send({"type": "config_updated"})
            # Down as soon as the missions went out: the queue driver, asleep for its poll
            # interval, has uploaded nothing yet, so the breaker counts only failures.
            backend.wait_for(lambda: len(backend.requests(route="config")) > syncs, timeout=10, interval=0.01)
            relay.down()
            rss_before = rss_kib(pid)

            agent.wait_for_log(BREAKER + "closed → open", timeout=60)
            cpu0, t0 = cpu_seconds(pid), time.monotonic()
            time.sleep(15)
            idle_cpu, idle_wall = cpu_seconds(pid) - cpu0, time.monotonic() - t0
            assert "→ half-open" not in agent.log()

            # Back up, but the first answers are 503 and then 429: the upload's retries ride
            # them out, and their successes close the breaker again.
            # Faults meet requests in order: the third attempt of each upload goes through.
            backend.add_fault("logs", count=2, status=503)
            backend.add_fault("logs", delay_ms=1)
            backend.add_fault("logs", count=2, status=429, retry_after="1")
            relay.up()
            agent.wait_for_log(BREAKER + "half-open → closed", timeout=90)
            assert backend.admin("GET", "/faults")["faults"] == []
        finally:
            produced = producer.stop()
        backend.wait_for(lambda: not delivery(backend.events(), produced)["lost"], timeout=60,
                         what="every produced event")
        time.sleep(2)
        rss_after = rss_kib(pid)
        result = delivery(backend.events(), produced)
        text = agent.log()
        assert agent.stop() == 0, text
        relay.down()

    print(f"outage: produced {produced}, received {result['received']}, lost {len(result['lost'])}, "
          f"duplicates {result['duplicates']}; RSS {rss_before} KiB before, {rss_after} KiB after; "
          f"CPU {idle_cpu:.2f} s in {idle_wall:.1f} s while the breaker was open")
    assert result["lost"] == [] and result["duplicates"] == 0 and result["unexpected"] == []
    assert log_lines_with(text, BREAKER) == [BREAKER + "closed → open", BREAKER + "open → half-open",
                                             BREAKER + "half-open → closed"]
    assert log_lines_with(text, "Backend error 503") == ["Backend error 503, retrying in 2s",
                                                          "Backend error 503, retrying in 4s"]
    assert log_lines_with(text, "Backend rate limit") == ["Backend rate limit (429), waiting 1s before retry"] * 2
    assert "circuit breaker is open" in text  # refused at once while open
    assert rss_after - rss_before <= RSS_TOLERANCE_KIB, (rss_before, rss_after)
    assert idle_cpu <= IDLE_CPU_SHARE * idle_wall, (idle_cpu, idle_wall)
