// SPDX-License-Identifier: LGPL-2.1-or-later
// The function names that log lines carry. Users' scripts and the
// Troubleshooting guide find lines by them, so each line keeps the name it
// is known by when the code that writes it is renamed, split or moved. A new
// line takes one of these names or adds one; an existing name never changes.
#pragma once

namespace owc::logged_as {

#define OWC_LOGGED_NAME(name) inline constexpr char name[] = #name;
OWC_LOGGED_NAME(owc_init_interposer)
OWC_LOGGED_NAME(load_real_func)
OWC_LOGGED_NAME(recv_config_and_fd)
OWC_LOGGED_NAME(connect_socket)
OWC_LOGGED_NAME(connect_and_configure)
OWC_LOGGED_NAME(common_open_logic)
OWC_LOGGED_NAME(read_latest_frame)
OWC_LOGGED_NAME(wc_register_dup)
OWC_LOGGED_NAME(allocate_buffers_locked)
OWC_LOGGED_NAME(pool_offer_locked)
OWC_LOGGED_NAME(log_path)
OWC_LOGGED_NAME(wc_read_common)
#undef OWC_LOGGED_NAME

}  // namespace owc::logged_as
