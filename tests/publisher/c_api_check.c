/* Compiled as C: the public headers must stay plain C. */
#include "ondrave/source.h"
#include "ondrave/test_pattern.h"

int owc_c_api_check(void)
{
    owc_source_params p;
    owc_source_params_init(&p);
    if (p.n_slots != OWC_SOURCE_DEFAULT_SLOTS || p.device != OWC_SOURCE_DEVICE_FROM_ENV)
        return 1;
    uint8_t frame[128 * 2 * 8] = {0};
    owc_pattern_stamp_frame_number(frame, 128, 8, OWC_FOURCC_YUYV, 256, 42);
    if (owc_pattern_frame_number(frame, 128, 8, OWC_FOURCC_YUYV, 256) != 42)
        return 2;
    p.width = 0;
    char error[OWC_SOURCE_ERROR_MAX];
    return owc_source_create(&p, error, sizeof error) == NULL ? 0 : 3;
}
