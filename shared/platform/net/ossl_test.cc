/*
 * Checks which blocks ReadPemBlock takes from a text, in what order, and where it stops. Blocks
 * drains one memory BIO into a list, and the table compares labels and decoded bytes.
 */
#include "shared/platform/net/ossl.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace platform {
namespace {

struct Block {
  std::string name;
  std::string bytes;
};

// The blocks that ReadPemBlock hands out of text, in order, until it stops.
std::vector<Block> Blocks(const std::string& text) {
  // The BIO reads text in place, so text must stay alive for the whole loop.
  BioPtr in = MemBio(text);
  std::vector<Block> out;
  while (auto block = ReadPemBlock(in.get())) out.push_back({block->name, block->bytes});
  return out;
}

TEST(ReadPemBlock, BlocksInOrderUntilTheEndOrABrokenBlock) {
  const std::string hello = "-----BEGIN HELLO-----\naGVsbG8=\n-----END HELLO-----\n";
  // The expected bytes of this block begin with a NUL, so the table gives their length of 3
  // explicitly; the row then proves that binary data is not cut at a NUL.
  const std::string bin = "-----BEGIN BIN-----\nAAH/\n-----END BIN-----\n";
  struct Case {
    const char* what;
    std::string text;
    std::vector<std::pair<std::string, std::string>> want;
  };
  const std::vector<Case> cases = {
      {"none", "", {}},
      {"text only", "no block here\n", {}},
      {"one", hello, {{"HELLO", "hello"}}},
      {"text before and between",
       "intro\n" + hello + "between\n" + bin,
       {{"HELLO", "hello"}, {"BIN", std::string("\x00\x01\xff", 3)}}},
      {"a broken block ends the reading",
       hello + "-----BEGIN BAD-----\n!!\n-----END BAD-----\n" + bin,
       {{"HELLO", "hello"}}},
      {"no end line", "-----BEGIN HELLO-----\naGVsbG8=\n", {}},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& b : Blocks(c.text)) got.emplace_back(b.name, b.bytes);
    EXPECT_EQ(got, c.want) << c.what;
  }
  // A null BIO counts as the end of input.
  EXPECT_FALSE(ReadPemBlock(nullptr));
}

}  // namespace
}  // namespace platform
