/*
 * Opens and configures a COM port and runs single request and reply exchanges on it by polling the
 * receive queue. A caller opens the port, passes the handle to ComTransact, reads the reply from
 * LinkReceiveBuffer and closes the port. The next exchange overwrites that buffer, so a reply must
 * be used or copied first. Window messages are dispatched in PumpMessages, which WaitPumping
 * repeats until its time is up.
 */
#include "serial_port.h"

#include <cstdio>

std::uint8_t LinkReceiveBuffer[kLinkReceiveBufferBytes];

namespace {

HWND cameraWindow = nullptr;
void (*waitCursorRestorer)() = nullptr;

constexpr DWORD kReceiveQueue = 65536;
constexpr DWORD kTransmitQueue = 1024;
constexpr DWORD kPurgeAll = PURGE_RXABORT | PURGE_RXCLEAR | PURGE_TXABORT | PURGE_TXCLEAR;

bool ConfigurePort(HANDLE port, std::uint32_t speed, DWORD& error) {
  char mode[64];
  std::snprintf(mode, sizeof mode, "baud=%ld parity=N data=8 stop=1", static_cast<long>(speed));
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  // Starting from the port's current state keeps the driver's values for the fields not set below.
  GetCommState(port, &dcb);
  if (!BuildCommDCBA(mode, &dcb)) {
    error = 0;
    return false;
  }
  dcb.ByteSize = 8;
  dcb.Parity = NOPARITY;
  dcb.StopBits = ONESTOPBIT;
  dcb.fBinary = TRUE;
  dcb.fParity = TRUE;
  // No handshaking: the control lines are neither watched nor raised. With XON/XOFF off and fNull
  // false, the bytes 0x11, 0x13 and 0 pass through as ordinary data, which binary replies need.
  dcb.fOutxCtsFlow = FALSE;
  dcb.fOutxDsrFlow = FALSE;
  dcb.fDtrControl = DTR_CONTROL_DISABLE;
  dcb.fDsrSensitivity = FALSE;
  dcb.fOutX = FALSE;
  dcb.fInX = FALSE;
  dcb.fErrorChar = FALSE;
  dcb.fNull = FALSE;
  dcb.fRtsControl = RTS_CONTROL_DISABLE;
  // Reads and writes go on after a line error; ComTransact learns of it from ClearCommError
  // instead.
  dcb.fAbortOnError = FALSE;
  COMMTIMEOUTS timeouts{};
  timeouts.ReadIntervalTimeout = MAXDWORD;  // a read returns at once with what is queued
  timeouts.ReadTotalTimeoutMultiplier = 0;
  timeouts.ReadTotalTimeoutConstant = 0;
  timeouts.WriteTotalTimeoutMultiplier = 0;
  timeouts.WriteTotalTimeoutConstant = 1000;
  // The chain stops at the first call that fails, so GetLastError belongs to that call.
  const bool ok = SetCommState(port, &dcb) && SetCommTimeouts(port, &timeouts) &&
                  SetupComm(port, kReceiveQueue, kTransmitQueue);
  if (!ok) {
    error = GetLastError();
    return false;
  }
  // Bytes that arrived before the port was set up must not be taken for a reply.
  PurgeComm(port, kPurgeAll);
  return true;
}

}  // namespace

void ComPortName(std::uint16_t port, char (&name)[kComPortNameBytes]) {
  // The largest port value gives "\\.\COM65535", 12 characters and the terminator, within the 16
  // bytes.
  std::snprintf(name, sizeof name, "\\\\.\\COM%d", static_cast<int>(port));
}

HANDLE OpenComPort(std::uint16_t port, std::uint32_t speed, DWORD& error) {
  char name[kComPortNameBytes];
  ComPortName(port, name);
  // Share mode 0 keeps other openers out while the handle lives. Without the overlapped flag,
  // ComRead and ComWrite are synchronous.
  HANDLE handle = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    error = GetLastError();
    return INVALID_HANDLE_VALUE;
  }
  // The error code is already stored when this fails, so CloseHandle cannot disturb it.
  if (!ConfigurePort(handle, speed, error)) {
    CloseHandle(handle);
    return INVALID_HANDLE_VALUE;
  }
  error = 0;
  return handle;
}

void CloseComPort(HANDLE port) {
  if (port == INVALID_HANDLE_VALUE || port == nullptr) return;
  PurgeComm(port, kPurgeAll);
  CloseHandle(port);
}

DWORD ComWrite(HANDLE port, const void* bytes, DWORD count, DWORD& written) {
  written = 0;
  return WriteFile(port, bytes, count, &written, nullptr) ? 0 : GetLastError();
}

DWORD ComRead(HANDLE port, void* bytes, DWORD count, DWORD& read) {
  read = 0;
  // With the timeouts set in ConfigurePort an empty queue is a success with `read` at 0, so
  // callers must look at the count as well.
  return ReadFile(port, bytes, count, &read, nullptr) ? 0 : GetLastError();
}

namespace {

// Reads and drops what arrives until the line has been quiet for idleMs. A camera that never
// stops is left after one receive buffer's worth (no frame of ours is longer) or 5 s; the next
// request then fails and is retried, as after any bad reply.
void DropUntilQuiet(HANDLE port, std::uint32_t idleMs) {
  constexpr DWORD kLimitMs = 5000;
  std::uint8_t scratch[1024];
  std::uint32_t dropped = 0;
  const DWORD start = GetTickCount();
  DWORD idleStart = start;
  DWORD errors = 0;
  COMSTAT status{};
  // Unsigned subtraction survives the tick counter's wrap: from 0xFFFFFFF0 to 0x10 is 32 ms. The
  // idle clock restarts with each arrival, while the total limit does not.
  while (dropped < kLinkReceiveBufferBytes && static_cast<DWORD>(GetTickCount() - idleStart) <= idleMs &&
         static_cast<DWORD>(GetTickCount() - start) < kLimitMs) {
    if (!ClearCommError(port, &errors, &status) || errors != 0) return;
    if (status.cbInQue == 0) continue;
    DWORD got = 0;
    const DWORD want = status.cbInQue < sizeof scratch ? status.cbInQue : sizeof scratch;
    if (ComRead(port, scratch, want, got) != 0) return;
    if (got > 0) {
      dropped += got;
      idleStart = GetTickCount();
    }
  }
}

}  // namespace

// Polls the queue and appends to LinkReceiveBuffer until the completion size is reached, the port
// reports an error or the line stays idle too long. The outcome starts as Incomplete, so a timeout
// just leaves the loop.
TransactResult ComTransact(HANDLE port, const std::uint8_t* request, std::uint32_t requestBytes, ReplyKind kind,
                           std::uint32_t idleMs) {
  TransactResult result{TransactOutcome::Incomplete, 0};
  std::uint32_t completion = InitialCompletionSize(kind);
  // Other kinds have their final size from the start. A live frame must first deliver its length,
  // and until then it cannot count as complete.
  bool lengthTaken = kind != ReplyKind::LiveFrame;
  DWORD errors = 0;
  COMSTAT status{};
  // Fetches and clears errors left from earlier, so they are not blamed on this exchange.
  ClearCommError(port, &errors, &status);

  DWORD written = 0;
  if (ComWrite(port, request, requestBytes, written) != 0) {
    result.outcome = TransactOutcome::WriteFailed;
    PurgeComm(port, kPurgeAll);
    return result;
  }
  DWORD idleStart = GetTickCount();
  for (;;) {
    if (!ClearCommError(port, &errors, &status) || errors != 0) {
      result.outcome = TransactOutcome::PortFailure;
      break;
    }
    if (status.cbInQue > 0) {
      // Never past the buffer, whatever the queue holds.
      const DWORD room = kLinkReceiveBufferBytes - result.received;
      // With the buffer full this is 0, nothing is read, the idle clock is no longer restarted and
      // the timeout ends the attempt.
      const DWORD want = status.cbInQue < room ? status.cbInQue : room;
      DWORD got = 0;
      if (ComRead(port, LinkReceiveBuffer + result.received, want, got) != 0) {
        result.outcome = TransactOutcome::PortFailure;
        break;
      }
      if (got > 0) {
        result.received += got;
        if (!lengthTaken) {
          const LiveLength live = LiveFrameCompletion(LinkReceiveBuffer, result.received, kLinkReceiveBufferBytes, completion);
          if (live == LiveLength::TooLong) {
            // Incomplete: nothing of it is kept beyond the header. The camera sends the rest
            // anyway; it is read and dropped, or it would arrive as the next request's reply.
            DropUntilQuiet(port, idleMs);
            break;
          }
          lengthTaken = live == LiveLength::Known;
        }
        if (lengthTaken && result.received >= completion) {
          result.outcome = TransactOutcome::Complete;
          break;
        }
        // The timeout limits the gap between arrivals, not the whole reply: with idleMs 500, a
        // reply that brings bytes every 400 ms keeps going.
        idleStart = GetTickCount();
      }
    }
    if (static_cast<DWORD>(GetTickCount() - idleStart) > idleMs) {
      break;
    }
  }
  // Reached from every exit of the loop, so late or surplus bytes in the queue do not open the
  // next reply.
  PurgeComm(port, kPurgeAll);
  return result;
}

void SetCameraWindowHandle(HWND window) { cameraWindow = window; }
HWND CameraWindowHandle() { return cameraWindow; }
void SetWaitCursorRestorer(void (*restore)()) { waitCursorRestorer = restore; }

void PumpMessages(HWND window) {
  MSG msg;
  while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
    // A message the dialog manager has handled must not be translated and dispatched a second
    // time.
    if (window != nullptr && IsDialogMessageA(window, &msg)) {
      continue;
    }
    TranslateMessage(&msg);
    DispatchMessageA(&msg);
  }
  if (waitCursorRestorer != nullptr) {
    waitCursorRestorer();
  }
}

// Zero returns without pumping at all. The time is checked between pumps, so a slow message
// handler can stretch the wait.
void WaitPumping(DWORD ms) {
  const DWORD start = GetTickCount();
  if (ms == 0) return;
  while (static_cast<DWORD>(GetTickCount() - start) < ms) {
    PumpMessages(cameraWindow);
  }
}
