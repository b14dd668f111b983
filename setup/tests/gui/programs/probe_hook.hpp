#pragma once

#include <windows.h>

// The contract between the probe and its hook library.
namespace brindlecove::probe {

inline constexpr wchar_t kQueryMessage[] = L"BrindlecoveProbeQuery";
inline constexpr wchar_t kAnswerProperty[] = L"BrindlecoveProbeAnswer";
inline constexpr wchar_t kSequenceProperty[] = L"BrindlecoveProbeSequence";
inline constexpr char kHookProcedure[] = "brindlecove_probe_hook";

inline constexpr LONG_PTR kAnswered = 1 << 0;
inline constexpr LONG_PTR kMenuCloseFound = 1 << 1;
inline constexpr LONG_PTR kMenuCloseGrayed = 1 << 2;
inline constexpr LONG_PTR kMenuCloseDisabled = 1 << 3;
inline constexpr LONG_PTR kLogDefaultGuiFont = 1 << 4;
inline constexpr LONG_PTR kButtonDefaultGuiFont = 1 << 5;
inline constexpr LONG_PTR kClassAsExpected = 1 << 6;
// Input (a click, a key) still waits in the queue; posted messages overtake it.
inline constexpr LONG_PTR kInputPending = 1 << 7;

}  // namespace brindlecove::probe
