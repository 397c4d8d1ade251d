// An incoming control-channel message: the refusal checks and the envelope decoded as the read
// loop does, its text form as the loop logs a message without a type, and the documents the
// dispatch hands on (a remote command request, a playbook with its variables in their text form).
// The incoming frame marker of the channel's byte stream sees the same bytes.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "automation/documents.h"
#include "control/websocket_channel.h"
#include "platform/net/text_as_binary_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  {
    std::string bytes = "HTTP/1.1 101 Switching Protocols\r\n\r\n" + std::string(text);
    zarvo::platform::net::IncomingFrameMarker marker;
    auto* p = reinterpret_cast<unsigned char*>(bytes.data());
    marker.process(p, bytes.size() / 2);
    marker.process(p + bytes.size() / 2, bytes.size() - bytes.size() / 2);
  }
  if (zarvo::control::refusedMessageReason(text)) return 0;
  auto message = zarvo::control::decodeChannelMessage(text);
  if (!message) {
    (void)message.error().text();
    return 0;
  }
  (void)zarvo::control::valueText(*message);
  auto d = message->find("data");
  if (d == message->end() || !d->is_object()) return 0;
  (void)zarvo::automation::decodeRemoteCommandRequest(*d);
  if (auto pb = d->find("playbook"); pb != d->end()) (void)zarvo::automation::decodePlaybook(*pb);
  if (auto vars = d->find("variables"); vars != d->end() && vars->is_object()) {
    std::map<std::string, std::string> variables;
    for (auto it = vars->begin(); it != vars->end(); ++it) variables[it.key()] = zarvo::control::valueText(it.value());
  }
  return 0;
}
