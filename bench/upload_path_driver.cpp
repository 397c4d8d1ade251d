// The upload path alone, for instruction counts: one work file flushed by the flush worker and
// uploaded in batches through the real HTTP client to an endpoint (bench/ingest_server), or to a
// stand-in answering 200 at once when no URL is given. Nothing else of the agent runs, so
// `valgrind --tool=callgrind upload_path_driver QUEUE BATCH [URL]` counts only this path;
// divide by the events for instructions per event.
//
// The work file is consumed (deleted) as in the agent: pass a copy. With ZARVO_BODY_DUMP=FILE the
// stand-in writes every body it receives to FILE, one a line, to compare two builds' bytes.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "core/clock.h"
#include "core/context.h"
#include "core/shared_value.h"
#include "pipeline/breaker.h"
#include "pipeline/flush_worker.h"
#include "pipeline/queue_files.h"
#include "pipeline/upload.h"
#include "platform/http.h"

namespace {

using namespace zarvo;

class AcceptingClient final : public platform::HttpClient {
 public:
  Expected<platform::HttpResponse> send(const Context&, const platform::HttpRequest& req) override {
    bytes += req.body.size();
    if (dump) *dump << req.body << '\n';
    platform::HttpResponse r;
    r.status = 200;
    return r;
  }
  std::size_t bytes = 0;
  std::ofstream* dump = nullptr;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: upload_path_driver WORK_FILE BATCH_SIZE [API_URL [CA_FILE]]\n");
    return 2;
  }
  const std::string work = argv[1];
  const long batch = std::strtol(argv[2], nullptr, 10);
  const std::string apiUrl = argc > 3 ? argv[3] : "http://127.0.0.1:1/api/v1";
  Clock& clock = realClock();

  AcceptingClient accepting;
  std::ofstream dump;
  if (const char* path = std::getenv("ZARVO_BODY_DUMP")) {
    dump.open(path, std::ios::binary);
    accepting.dump = &dump;
  }
  std::shared_ptr<platform::HttpClient> real;
  if (argc > 3) {
    platform::HttpClientConfig cfg;
    cfg.baseUrl = apiUrl;
    if (argc > 4) cfg.caFile = argv[4];
    real = platform::newHTTPClient(cfg);
  }
  CircuitBreaker breaker(BreakerSettings{.name = "upload"}, clock);
  SharedValue<std::string> apiKey(std::string("zk-bench"));
  SharedValue<std::string> agentId(std::string("bench-agent"));

  pipeline::FileQueueStore queues({work + ".queue"}, work + ".docker", clock);
  pipeline::UploadDeps up;
  up.http = real ? real.get() : &accepting;
  up.apiUrl = apiUrl;
  up.clock = &clock;
  up.breaker = &breaker;
  up.apiKey = &apiKey;
  up.agentId = &agentId;
  up.hostFacts = [] { return std::optional<pipeline::UploadHostFacts>(pipeline::UploadHostFacts{"bench-host", ""}); };
  up.deadLetter = [&](std::string_view line) { return queues.writeDeadLetter(line); };
  pipeline::Uploader uploader(std::move(up));
  pipeline::QueueFlushWorker worker(queues, [&](const Context& ctx, std::span<const std::string> lines) {
    return uploader.uploadLogs(ctx, lines, true);
  });
  Context ctx = Context::background();
  auto r = worker.flush(ctx, work, "bench", batch);
  if (!r) {
    std::fprintf(stderr, "flush failed: %s\n", r.error().text().c_str());
    return 1;
  }
  if (!real) std::printf("%zu body bytes\n", accepting.bytes);
  return 0;
}
