/*
 * Names the GUIDs by which the GUI recognizes settings of modules it does not build in: module
 * ids, a group id and setting ids, each parsed from its text at compile time. The AutoClock values
 * also occur in the shipped tab definitions, which place four of those settings on tab 0, so a
 * changed value here no longer matches them.
 */
#pragma once
// Identifiers of the outside tuning modules, the only way the GUI knows
// them (GUID_DEFAULT_GROUP and GUID_RECOVERY_PROFILE are in ky_types.h).
#include "ky_types.h"

namespace ui {

// Being inline, each constant is one object shared by every source file that includes the header.
inline constexpr GUID GUID_AUTOCLOCK_MODULE = guidLiteral("{4D37F9E4-00DC-4A83-B7D5-543015A91592}");
inline constexpr GUID GUID_AUTOCLOCK_GROUP = guidLiteral("{21B4F613-4646-4214-89BF-4F0957D02F95}");
inline constexpr GUID GUID_AUTOCLOCK_SETTING = guidLiteral("{8A73AF89-9353-4953-8AD9-425BD763F2DF}");
inline constexpr GUID GUID_AUTOCLOCK_STATE = guidLiteral("{9E972932-DA53-45D6-9120-3989F9E64D98}");
inline constexpr GUID GUID_AUTOCLOCK_MESSAGE = guidLiteral("{38D24829-4087-4F40-B264-4DF58331BE21}");
inline constexpr GUID GUID_AUTOCLOCK_CANCEL = guidLiteral("{C682AC43-F894-4B12-B0A8-3B7D6D68F205}");
inline constexpr GUID GUID_TUNING_NUMBER_A = guidLiteral("{512A775E-BF89-4B60-8032-10C8F94FB50E}");
inline constexpr GUID GUID_TUNING_NUMBER_B = guidLiteral("{74B9571E-1A84-4942-B3F1-F9829D90D7C1}");
inline constexpr GUID GUID_TUNING_NUMBER_C = guidLiteral("{39584EC8-DD74-4825-9C98-C369DFA6CEA8}");

inline constexpr GUID GUID_OVERCLOCK_MODULE = guidLiteral("{6DF31F43-F1A6-4D32-87B3-50032E4392F4}");
inline constexpr GUID GUID_OVERCLOCK_SETTING_A = guidLiteral("{FFD54520-8D48-44D3-835A-AA8620B6043A}");
inline constexpr GUID GUID_OVERCLOCK_SETTING_B = guidLiteral("{D16E9823-F3BF-4FB0-8B16-D715CDA0E465}");

}  // namespace ui
