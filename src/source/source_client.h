// Frame source client: the connection and configuration handshake, and the
// consistent read of the newest frame from the staging area.
#pragma once

#include <stdint.h>

#include "ondrave/records.h"

namespace owc {

int connect_and_configure(wc_handle *record, int flags);
int connect_socket(wc_handle *record, int flags);
int recv_config_and_fd(int sock, wc_config *config);
void source_release(wc_handle *record);

uint64_t source_current_seq(const wc_handle *record);
int read_latest_frame(wc_handle *record, void *dst, uint32_t dst_len, uint32_t *out_len, uint64_t *out_ts);
int drain_doorbell(int sock);

}  // namespace owc
