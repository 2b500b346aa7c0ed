// Tooltips of the data source's dialogs and of the command palette.
#include "tooltips.h"

#include <commctrl.h>

namespace {

HHOOK g_relayHook = nullptr;
HWND g_relayDialog = nullptr;
HWND g_relayTooltip = nullptr;

// The tooltip class comes with the common controls, which the data source loads only for it.
bool ToolTipClassReady() {
  static const bool ready = [] {
    const HMODULE controls = LoadLibraryA("comctl32.dll");
    if (controls == nullptr) return false;
    using InitProc = BOOL(WINAPI*)(const INITCOMMONCONTROLSEX*);
    const auto init =
        reinterpret_cast<InitProc>(reinterpret_cast<void*>(GetProcAddress(controls, "InitCommonControlsEx")));
    INITCOMMONCONTROLSEX classes{sizeof(INITCOMMONCONTROLSEX), ICC_WIN95_CLASSES};
    return init != nullptr && init(&classes) != FALSE;
  }();
  return ready;
}

LRESULT CALLBACK RelayToToolTip(int code, WPARAM wParam, LPARAM lParam) {
  if (code == MSGF_DIALOGBOX && g_relayTooltip != nullptr) {
    const MSG* msg = reinterpret_cast<const MSG*>(lParam);
    if (msg != nullptr && (msg->hwnd == g_relayDialog || IsChild(g_relayDialog, msg->hwnd))) {
      MSG relayed = *msg;
      SendMessageA(g_relayTooltip, TTM_RELAYEVENT, 0, reinterpret_cast<LPARAM>(&relayed));
    }
  }
  return CallNextHookEx(g_relayHook, code, wParam, lParam);
}

}  // namespace

HWND CreateToolTips(HWND owner, HINSTANCE instance, const ToolTipText* tools, std::size_t count) {
  if (!ToolTipClassReady()) return nullptr;
  // Always shown, also over a window that is not active (the palette never is).
  const HWND tooltip = CreateWindowExA(WS_EX_TOPMOST, TOOLTIPS_CLASSA, nullptr, WS_POPUP | TTS_ALWAYSTIP,
                                       CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, owner, nullptr,
                                       instance, nullptr);
  if (tooltip == nullptr) return nullptr;
  SendMessageA(tooltip, TTM_ACTIVATE, TRUE, 0);
  for (std::size_t i = 0; i < count; ++i) {
    const HWND control = GetDlgItem(owner, tools[i].control);
    if (control == nullptr) continue;
    char text[128] = "";
    LoadStringA(instance, tools[i].text, text, sizeof text);
    TOOLINFOA info{};
    info.cbSize = TTTOOLINFOA_V2_SIZE;  // what every version of the control takes
    info.uFlags = TTF_IDISHWND;
    info.hwnd = owner;
    info.uId = reinterpret_cast<UINT_PTR>(control);
    info.hinst = instance;
    info.lpszText = text;  // the control keeps its own copy
    SendMessageA(tooltip, TTM_ADDTOOLA, 0, reinterpret_cast<LPARAM>(&info));
  }
  return tooltip;
}

void StartModalToolTipRelay(HWND dialog, HWND tooltip) {
  g_relayDialog = dialog;
  g_relayTooltip = tooltip;
  if (g_relayHook == nullptr) {
    g_relayHook = SetWindowsHookExA(WH_MSGFILTER, RelayToToolTip, nullptr, GetCurrentThreadId());
  }
}

void StopModalToolTipRelay() {
  if (g_relayHook != nullptr) UnhookWindowsHookEx(g_relayHook);
  g_relayHook = nullptr;
  g_relayDialog = nullptr;
  g_relayTooltip = nullptr;
}
