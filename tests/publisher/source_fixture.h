// SPDX-License-Identifier: LGPL-2.1-or-later
// A frame source for a test: parameters in a private socket directory, and
// an owning pointer that destroys it.
#pragma once

#include <memory>
#include <string>

#include "ondrave/source.h"

namespace owc_test {

struct source_deleter {
    void operator()(owc_source *s) const { owc_source_destroy(s); }
};
using source_ptr = std::unique_ptr<owc_source, source_deleter>;

inline owc_source_params params_for(const std::string &dir, uint32_t w, uint32_t h, uint32_t fourcc,
                                    uint32_t slots = 3) {
    owc_source_params p;
    owc_source_params_init(&p);
    p.width = w;
    p.height = h;
    p.pixelformat = fourcc;
    p.n_slots = slots;
    p.device = 0;
    p.socket_dir = dir.c_str();
    return p;
}

inline source_ptr make_source(const owc_source_params &p, std::string *error = nullptr) {
    char err[OWC_SOURCE_ERROR_MAX] = "";
    owc_source *s = owc_source_create(&p, err, sizeof err);
    if (error)
        *error = err;
    return source_ptr(s);
}

}  // namespace owc_test
