// SPDX-License-Identifier: LGPL-2.1-or-later
// What the converting entry points need to know about a source's slots.
// Internal to the library: hidden, not part of the C API.
#pragma once

#include <stdint.h>

#include "ondrave/source.h"

struct owc_slot_layout {
    uint32_t width, height, pixelformat, bytesperline, sizeimage, slot_size;
};

owc_slot_layout owc_source_slot_layout(const owc_source *source);
