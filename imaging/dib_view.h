// A locked DIB whose header has been checked against the block that holds it, so the row
// loops below can trust width, height and stride.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>

namespace hbapi {

// Stride in 64 bits: width x bits may not fit in 32.
inline std::uint64_t RowSize64(std::uint64_t width, std::uint64_t bits) {
  return (width * bits + 31) / 32 * 4;
}

struct DibView {
  BITMAPINFOHEADER* header = nullptr;
  BYTE* bits = nullptr;
  std::size_t stride = 0;
  std::size_t imageRow = 0;  // bytes of a row that hold pixels
  LONG width = 0;
  LONG height = 0;
  WORD bitCount = 0;

  // Row y counted from the top.
  BYTE* Row(LONG y) const { return bits + static_cast<std::size_t>(height - 1 - y) * stride; }
};

// Fills `view` if the header describes an uncompressed 1, 4, 8 or 24-bit picture that fits
// in `available` bytes.
bool CheckDib(BITMAPINFOHEADER* header, std::size_t available, DibView* view);

class LockedDib {
 public:
  explicit LockedDib(HGLOBAL handle);
  ~LockedDib();
  LockedDib(const LockedDib&) = delete;
  LockedDib& operator=(const LockedDib&) = delete;

  bool ok() const { return ok_; }
  bool locked() const { return locked_; }
  const DibView& view() const { return view_; }

 private:
  HGLOBAL handle_;
  bool locked_ = false;
  bool ok_ = false;
  DibView view_;
};

}  // namespace hbapi
