// Coding of one 8x8 block of quantised coefficients as the camera's byte tokens.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace camsim {

enum class TokenType : std::uint8_t { Position = 0, Pair = 1, Single = 2, Long = 3 };

struct Token {
  TokenType type = TokenType::Position;
  std::int16_t first = 0;   // the value, or the new position for a position token
  std::int16_t second = 0;  // pair only: value at the following position
  bool operator==(const Token&) const = default;
};

inline constexpr int kLongMin = -2048;
inline constexpr int kLongMax = 2047;

// The shortest token sequence that leaves exactly these 64 coefficients (k = 8u + v) in a
// zeroed block. Values outside the 12-bit range are clamped. Never yields a token whose first
// byte would read as the end of the block.
std::vector<Token> ChooseTokens(std::span<const std::int16_t, 64> coefficients);

// Bytes of the tokens alone.
std::size_t TokenBytes(std::span<const Token> tokens);

// Appends a coded block: header, tokens, terminating zero. Unused bits are set wherever a byte
// other than the terminator would otherwise be zero, so zero bytes never come in pairs.
void AppendCodedBlock(int blockNumber, std::span<const Token> tokens, std::vector<std::uint8_t>& out);

// Appends a block that repeats the samples of the block before it in the stream.
void AppendRepeatBlock(int blockNumber, std::vector<std::uint8_t>& out);

}  // namespace camsim
