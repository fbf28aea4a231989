/*
 * Names a body's media type by an ordered chain of checks in which the first match wins. Byte
 * order marks come first, then HTML and XML openings after leading blanks, then signatures that
 * must sit at offset zero, and last a scan for binary bytes that separates text from the rest. No
 * state is kept between calls.
 */
#include "microservices/common/api/listener/sniff.h"

#include <array>

namespace rest {
namespace {

bool IsWhitespace(unsigned char c) {
  return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' ';
}

bool IsBinaryByte(unsigned char c) {
  // 0x1B is left out, so text with terminal escape sequences still counts as text, as do bytes
  // from 0x80 up, such as UTF-8 sequences.
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

// An HTML tag that opens the document, matched without regard to case and followed by a blank
// or ">".
bool HtmlSignature(std::string_view data, std::string_view tag) {
  // One byte must follow the tag, so a body of just "<HTML" does not match; this also keeps every
  // index below in range.
  if (data.size() < tag.size() + 1) return false;
  for (size_t i = 0; i < tag.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(data[i]);
    // Clearing bit 0x20 turns 'h' (0x68) into 'H' (0x48). It is done only against letters, since
    // it would turn the '1' of "<H1" into 0x11.
    if (tag[i] >= 'A' && tag[i] <= 'Z') c &= 0xDF;
    if (c != static_cast<unsigned char>(tag[i])) return false;
  }
  unsigned char next = static_cast<unsigned char>(data[tag.size()]);
  // The terminator keeps "<B" from matching "<BODY>", so the order of the tag list does not
  // matter.
  return next == ' ' || next == '>';
}

}  // namespace

std::string DetectContentType(std::string_view data) {
  if (data.size() > 512) data = data.substr(0, 512);
  // This must precede the binary scan, because ASCII characters in UTF-16 carry zero bytes.
  if (data.starts_with("\xFE\xFF") || data.starts_with("\xFF\xFE")) {
    return "text/plain; charset=utf-16" + std::string(data[0] == '\xFE' ? "be" : "le");
  }
  if (data.starts_with("\xEF\xBB\xBF")) return "text/plain; charset=utf-8";
  // For an all-blank body this reaches data.size(), and substr then yields an empty view.
  size_t first = 0;
  while (first < data.size() && IsWhitespace(static_cast<unsigned char>(data[first]))) ++first;
  std::string_view text = data.substr(first);
  static constexpr std::array<std::string_view, 17> kHtmlTags = {"<!DOCTYPE HTML",
                                                                 "<HTML",
                                                                 "<HEAD",
                                                                 "<SCRIPT",
                                                                 "<IFRAME",
                                                                 "<H1",
                                                                 "<DIV",
                                                                 "<FONT",
                                                                 "<TABLE",
                                                                 "<A",
                                                                 "<STYLE",
                                                                 "<TITLE",
                                                                 "<B",
                                                                 "<BODY",
                                                                 "<BR",
                                                                 "<P",
                                                                 "<!--"};
  for (std::string_view tag : kHtmlTags) {
    if (HtmlSignature(text, tag)) return "text/html; charset=utf-8";
  }
  if (text.starts_with("<?xml")) return "text/xml; charset=utf-8";
  if (data.starts_with("%PDF-")) return "application/pdf";
  if (data.starts_with("\x89PNG\x0D\x0A\x1A\x0A")) return "image/png";
  if (data.starts_with("GIF87a") || data.starts_with("GIF89a")) return "image/gif";
  if (data.starts_with("\xFF\xD8\xFF")) return "image/jpeg";
  // Bytes 4 to 7 lie between the two markers and are not compared.
  if (data.size() >= 12 && data.starts_with("RIFF") && data.substr(8, 4) == "WEBP") {
    return "image/webp";
  }
  // The explicit length is needed because a plain literal would end at its leading zero byte,
  // giving an empty prefix that matches every body.
  if (data.starts_with(std::string_view("\x00\x61\x73\x6D", 4))) return "application/wasm";
  if (data.starts_with(std::string_view("\x00\x00\x01\x00", 4))) return "image/x-icon";
  for (unsigned char c : data) {
    if (IsBinaryByte(c)) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

}  // namespace rest
