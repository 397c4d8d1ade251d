// PEM scanning, shared by every TLS layer: only the DER parse of a certificate is the
// platform's.
#include "platform/crypto.h"
#include "platform/tls.h"

namespace zarvo::platform {

namespace {

// The markers of a PEM line; a full BEGIN line is kBegin, the block type, then kDashes, as in
// "-----BEGIN CERTIFICATE-----".
constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";

// Strips spaces and tabs from both ends but a carriage return only from the end, so CRLF files and
// indented lines still compare equal to the built END line.
std::string_view trimLine(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

}  // namespace

std::vector<PemBlock> pemBlocks(std::string_view pem) {
  std::vector<PemBlock> out;
  std::size_t pos = 0;
  while (pos < pem.size()) {
    const std::size_t begin = pem.find(kBegin, pos);
    if (begin == std::string_view::npos) break;
    // A BEGIN line must start a line.
    if (begin > 0 && pem[begin - 1] != '\n') {
      pos = begin + kBegin.size();
      continue;
    }
    const std::size_t lineEnd = pem.find('\n', begin);
    std::string_view beginLine = trimLine(pem.substr(begin, lineEnd == std::string_view::npos ? std::string_view::npos : lineEnd - begin));
    pos = lineEnd == std::string_view::npos ? pem.size() : lineEnd + 1;
    // A BEGIN line too short to hold a type, or without closing dashes, is skipped; pos already
    // points past it.
    if (beginLine.size() < kBegin.size() + kDashes.size() || !beginLine.ends_with(kDashes)) continue;
    const std::string_view type = beginLine.substr(kBegin.size(), beginLine.size() - kBegin.size() - kDashes.size());
    // The only END line accepted names the same type, so "-----BEGIN CERTIFICATE-----" needs
    // exactly "-----END CERTIFICATE-----".
    const std::string endLine = std::string(kEnd) + std::string(type) + std::string(kDashes);

    // Body lines up to the matching END line.
    std::string body;
    bool headers = false;
    bool ended = false;
    std::size_t p = pos;
    while (p < pem.size()) {
      const std::size_t e = pem.find('\n', p);
      const std::string_view line = trimLine(pem.substr(p, e == std::string_view::npos ? std::string_view::npos : e - p));
      p = e == std::string_view::npos ? pem.size() : e + 1;
      // Any END line stops the body; one of another type leaves ended false and the block is
      // dropped.
      if (line.starts_with(kEnd)) {
        ended = line == endLine;
        break;
      }
      // A colon marks a header line, such as those of encrypted PEM; such a block is consumed but
      // never returned.
      if (line.find(':') != std::string_view::npos) headers = true;
      body.append(line);
    }
    if (!ended) continue;  // rescan from the line after BEGIN
    pos = p;
    if (headers) continue;
    // A block whose base64 does not decode, or decodes to nothing, is dropped without an error.
    auto der = base64Decode(body);
    if (der && !der->empty()) out.push_back(PemBlock{std::string(type), std::move(*der)});
  }
  return out;
}

// Blocks of other types, such as keys, are skipped; the certificates keep their order in the text.
std::vector<std::string> pemCertificateBlocks(std::string_view pem) {
  std::vector<std::string> out;
  for (auto& block : pemBlocks(pem)) {
    if (block.type == "CERTIFICATE") out.push_back(std::move(block.der));
  }
  return out;
}

// Counts only the certificates roots accepted; a rejected one is skipped, so zero can mean none
// was found or none was accepted.
int addPemCertificates(TrustedRoots& roots, std::string_view pem) {
  int added = 0;
  for (const auto& der : pemCertificateBlocks(pem)) {
    if (roots.addDer(der)) ++added;
  }
  return added;
}

}  // namespace zarvo::platform
