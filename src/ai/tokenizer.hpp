#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace kd {

using TokenId = std::uint32_t;

// The cl100k byte-pair encoding. Immutable once built, so one instance serves every thread.
class Tokenizer {
  public:
    // From the vocabulary compiled into the program.
    static Result<std::unique_ptr<Tokenizer>> build();
    ~Tokenizer();
    Tokenizer(const Tokenizer&) = delete;
    Tokenizer& operator=(const Tokenizer&) = delete;

    // Special-token texts ("<|endoftext|>" and the like) become their one id each.
    std::vector<TokenId> encode(std::string_view text) const;
    std::size_t count(std::string_view text) const;
    // The bytes the ids stand for; "Unknown token id {}" for an id outside the vocabulary.
    Result<std::string> decode_bytes(std::span<const TokenId> ids) const;
    // As decode_bytes, but the bytes must also form valid UTF-8.
    Result<std::string> decode(std::span<const TokenId> ids) const;

    struct Impl;

  private:
    explicit Tokenizer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// The process-wide tokenizer, built by the first caller (concurrent first callers wait).
// The vocabulary is part of the program: a failure to build it stops the process.
const Tokenizer& tokenizer();

// Length of the longest prefix of `bytes` that is valid UTF-8.
std::size_t valid_utf8_prefix(std::string_view bytes);

}  // namespace kd
