// SPDX-License-Identifier: LGPL-2.1-or-later
// The program's name, as its messages start.
#pragma once

namespace owc::cli {

inline constexpr const char *kProgram = "ondrave-webcam";

}  // namespace owc::cli
