// Inside view of an image row store, for checking where its rows live.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace hbapi {

struct ImageLayout {
  DWORD rowBytes = 0;
  DWORD rowsPerChunk = 0;
  DWORD memoryRows = 0;
  std::vector<DWORD> chunkRows;   // rows held by each chunk, in order
  std::vector<DWORD> chunkBytes;  // bytes of each chunk
  std::string spillPath;          // empty when there is no spill file
};

bool DescribeImage(HGLOBAL image, ImageLayout* layout);

// Images alive in this process.
long LiveImages();

}  // namespace hbapi
