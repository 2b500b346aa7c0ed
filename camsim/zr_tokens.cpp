#include "zr_tokens.h"

#include <algorithm>
#include <array>
#include <limits>

namespace camsim {
namespace {

constexpr bool FitsPair(int v) { return v >= -4 && v <= 3; }
constexpr bool FitsSingle(int v) { return v >= -32 && v <= 31; }

struct Step {
  int cost = std::numeric_limits<int>::max() / 2;
  Token token{};
  int next = 64;
  int nextZero = 0;  // the token carries no payload bits: a position token may not follow it
};

std::uint8_t Payload(const Token& t) {
  switch (t.type) {
    case TokenType::Position: return static_cast<std::uint8_t>(t.first & 0x3F);
    case TokenType::Pair: return static_cast<std::uint8_t>(((t.first & 7) << 3) | (t.second & 7));
    case TokenType::Single: return static_cast<std::uint8_t>(t.first & 0x3F);
    case TokenType::Long: break;
  }
  return static_cast<std::uint8_t>((t.first >> 7) & 0x1F);
}

}  // namespace

std::vector<Token> ChooseTokens(std::span<const std::int16_t, 64> coefficients) {
  std::array<int, 65> c{};
  int last = -1;
  for (int k = 0; k < 64; ++k) {
    c[static_cast<std::size_t>(k)] = std::clamp<int>(coefficients[static_cast<std::size_t>(k)], kLongMin, kLongMax);
    if (c[static_cast<std::size_t>(k)] != 0) last = k;
  }
  // best[k][z]: cheapest coding of positions k.. when the previous token had no payload bits
  // (z = 1), in which case a position token cannot follow (its byte would be zero).
  std::array<std::array<Step, 2>, 65> best{};
  for (int k = 64; k >= 0; --k) {
    for (int z = 0; z < 2; ++z) {
      Step& s = best[static_cast<std::size_t>(k)][static_cast<std::size_t>(z)];
      if (k > last) {
        s.cost = 0;
        continue;
      }
      auto consider = [&](int bytes, Token t, int next, int nextZero) {
        const int cost = bytes + best[static_cast<std::size_t>(next)][static_cast<std::size_t>(nextZero)].cost;
        if (cost < s.cost) s = Step{cost, t, next, nextZero};
      };
      const int v = c[static_cast<std::size_t>(k)];
      const int w = k < 63 ? c[static_cast<std::size_t>(k + 1)] : 0;
      if (FitsPair(v) && FitsPair(w)) {
        consider(1, {TokenType::Pair, static_cast<std::int16_t>(v), static_cast<std::int16_t>(w)},
                 std::min(k + 2, 64), v == 0 && w == 0);
      }
      if (FitsSingle(v)) consider(1, {TokenType::Single, static_cast<std::int16_t>(v), 0}, k + 1, v == 0);
      consider(2, {TokenType::Long, static_cast<std::int16_t>(v), 0}, k + 1, 0);
      if (z == 0) {
        // A jump may skip zeros only: up to the next non-zero value, or the one before it.
        int nonzero = k;
        while (c[static_cast<std::size_t>(nonzero)] == 0) ++nonzero;
        for (int j = std::max(k + 1, nonzero - 1); j <= nonzero; ++j)
          consider(1, {TokenType::Position, static_cast<std::int16_t>(j), 0}, j, 0);
      }
    }
  }
  std::vector<Token> tokens;
  int k = 0;
  int z = 0;
  while (k <= last) {
    const Step& s = best[static_cast<std::size_t>(k)][static_cast<std::size_t>(z)];
    tokens.push_back(s.token);
    k = s.next;
    z = s.nextZero;
  }
  return tokens;
}

std::size_t TokenBytes(std::span<const Token> tokens) {
  std::size_t n = 0;
  for (const Token& t : tokens) n += t.type == TokenType::Long ? 2 : 1;
  return n;
}

void AppendCodedBlock(int blockNumber, std::span<const Token> tokens, std::vector<std::uint8_t>& out) {
  const int firstType = tokens.empty() ? 0 : static_cast<int>(tokens.front().type);
  auto header = static_cast<std::uint8_t>((firstType << 4) | (blockNumber & 7));
  if (header == 0) header = 0x08;  // bit 3 is free; keeps the header from reading as filler
  out.push_back(header);
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const Token& t = tokens[i];
    const int nextType = i + 1 < tokens.size() ? static_cast<int>(tokens[i + 1].type) : 0;
    auto first = static_cast<std::uint8_t>((nextType << 6) | Payload(t));
    if (t.type == TokenType::Long) first |= 0x20;  // free bit: the byte is never zero
    if (first == 0) first = 0x40;                 // last token: its next type is never read
    out.push_back(first);
    if (t.type == TokenType::Long) {
      auto low = static_cast<std::uint8_t>(t.first & 0x7F);
      if (low == 0) low = 0x80;  // free bit
      out.push_back(low);
    }
  }
  out.push_back(0);
}

void AppendRepeatBlock(int blockNumber, std::vector<std::uint8_t>& out) {
  out.push_back(static_cast<std::uint8_t>(0xC0 | (blockNumber & 7)));
  out.push_back(0x80);  // not read by the decoder; never zero
}

}  // namespace camsim
