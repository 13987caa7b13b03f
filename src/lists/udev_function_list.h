// SPDX-License-Identifier: LGPL-2.1-or-later
/* The libudev functions that the preload library exports: the ones that can
 * be handed one of its made-up records or list entries, the lookups that can
 * name the device, and the enumeration calls whose filters decide whether it
 * is listed. Everything derives from this list: the real_* pointers, the
 * names handed to dlsym, the exported entry points and the version script.
 * Pure preprocessor data, so that it can be run through cpp.
 *
 * X(name, return type, parameters, arguments, route)
 *   route: device = ours when obj is one of our device records;
 *          entry  = ours when obj is one of our list entries;
 *          own    = always handled by the library, which forwards itself.
 *   Otherwise the call goes to libudev's own function untouched. The first
 *   parameter is always named obj. */
#define OWC_UDEV_FUNCTIONS(X)                                                                                          \
    X(udev_device_ref, struct udev_device *, (struct udev_device * obj), (obj), device)                                \
    X(udev_device_unref, struct udev_device *, (struct udev_device * obj), (obj), device)                              \
    X(udev_device_get_udev, struct udev *, (struct udev_device * obj), (obj), device)                                  \
    X(udev_device_get_parent, struct udev_device *, (struct udev_device * obj), (obj), device)                         \
    X(udev_device_get_parent_with_subsystem_devtype, struct udev_device *,                                             \
      (struct udev_device * obj, const char *subsystem, const char *devtype), (obj, subsystem, devtype), device)       \
    X(udev_device_get_devpath, const char *, (struct udev_device * obj), (obj), device)                                \
    X(udev_device_get_subsystem, const char *, (struct udev_device * obj), (obj), device)                              \
    X(udev_device_get_devtype, const char *, (struct udev_device * obj), (obj), device)                                \
    X(udev_device_get_syspath, const char *, (struct udev_device * obj), (obj), device)                                \
    X(udev_device_get_sysname, const char *, (struct udev_device * obj), (obj), device)                                \
    X(udev_device_get_sysnum, const char *, (struct udev_device * obj), (obj), device)                                 \
    X(udev_device_get_devnode, const char *, (struct udev_device * obj), (obj), device)                                \
    X(udev_device_get_is_initialized, int, (struct udev_device * obj), (obj), device)                                  \
    X(udev_device_get_devlinks_list_entry, struct udev_list_entry *, (struct udev_device * obj), (obj), device)        \
    X(udev_device_get_properties_list_entry, struct udev_list_entry *, (struct udev_device * obj), (obj), device)      \
    X(udev_device_get_tags_list_entry, struct udev_list_entry *, (struct udev_device * obj), (obj), device)            \
    X(udev_device_get_current_tags_list_entry, struct udev_list_entry *, (struct udev_device * obj), (obj), device)    \
    X(udev_device_get_sysattr_list_entry, struct udev_list_entry *, (struct udev_device * obj), (obj), device)         \
    X(udev_device_get_property_value, const char *, (struct udev_device * obj, const char *key), (obj, key), device)   \
    X(udev_device_get_driver, const char *, (struct udev_device * obj), (obj), device)                                 \
    X(udev_device_get_devnum, dev_t, (struct udev_device * obj), (obj), device)                                        \
    X(udev_device_get_action, const char *, (struct udev_device * obj), (obj), device)                                 \
    X(udev_device_get_seqnum, unsigned long long int, (struct udev_device * obj), (obj), device)                       \
    X(udev_device_get_usec_since_initialized, unsigned long long int, (struct udev_device * obj), (obj), device)       \
    X(udev_device_get_sysattr_value, const char *, (struct udev_device * obj, const char *sysattr), (obj, sysattr),    \
      device)                                                                                                          \
    X(udev_device_set_sysattr_value, int, (struct udev_device * obj, const char *sysattr, const char *value),          \
      (obj, sysattr, value), device)                                                                                   \
    X(udev_device_has_tag, int, (struct udev_device * obj, const char *tag), (obj, tag), device)                       \
    X(udev_device_has_current_tag, int, (struct udev_device * obj, const char *tag), (obj, tag), device)               \
    X(udev_list_entry_get_next, struct udev_list_entry *, (struct udev_list_entry * obj), (obj), entry)                \
    X(udev_list_entry_get_by_name, struct udev_list_entry *, (struct udev_list_entry * obj, const char *name),         \
      (obj, name), entry)                                                                                              \
    X(udev_list_entry_get_name, const char *, (struct udev_list_entry * obj), (obj), entry)                            \
    X(udev_list_entry_get_value, const char *, (struct udev_list_entry * obj), (obj), entry)                           \
    X(udev_device_new_from_syspath, struct udev_device *, (struct udev * obj, const char *syspath), (obj, syspath),    \
      own)                                                                                                             \
    X(udev_device_new_from_devnum, struct udev_device *, (struct udev * obj, char type, dev_t devnum),                 \
      (obj, type, devnum), own)                                                                                        \
    X(udev_device_new_from_subsystem_sysname, struct udev_device *,                                                    \
      (struct udev * obj, const char *subsystem, const char *sysname), (obj, subsystem, sysname), own)                 \
    X(udev_device_new_from_device_id, struct udev_device *, (struct udev * obj, const char *id), (obj, id), own)       \
    X(udev_enumerate_new, struct udev_enumerate *, (struct udev * obj), (obj), own)                                    \
    X(udev_enumerate_ref, struct udev_enumerate *, (struct udev_enumerate * obj), (obj), own)                          \
    X(udev_enumerate_unref, struct udev_enumerate *, (struct udev_enumerate * obj), (obj), own)                        \
    X(udev_enumerate_add_match_subsystem, int, (struct udev_enumerate * obj, const char *subsystem), (obj, subsystem), \
      own)                                                                                                             \
    X(udev_enumerate_add_nomatch_subsystem, int, (struct udev_enumerate * obj, const char *subsystem),                 \
      (obj, subsystem), own)                                                                                           \
    X(udev_enumerate_add_match_sysattr, int, (struct udev_enumerate * obj, const char *sysattr, const char *value),    \
      (obj, sysattr, value), own)                                                                                      \
    X(udev_enumerate_add_nomatch_sysattr, int, (struct udev_enumerate * obj, const char *sysattr, const char *value),  \
      (obj, sysattr, value), own)                                                                                      \
    X(udev_enumerate_add_match_property, int, (struct udev_enumerate * obj, const char *property, const char *value),  \
      (obj, property, value), own)                                                                                     \
    X(udev_enumerate_add_match_sysname, int, (struct udev_enumerate * obj, const char *sysname), (obj, sysname), own)  \
    X(udev_enumerate_add_match_tag, int, (struct udev_enumerate * obj, const char *tag), (obj, tag), own)              \
    X(udev_enumerate_add_match_parent, int, (struct udev_enumerate * obj, struct udev_device * parent), (obj, parent), \
      own)                                                                                                             \
    X(udev_enumerate_add_syspath, int, (struct udev_enumerate * obj, const char *syspath), (obj, syspath), own)        \
    X(udev_enumerate_scan_devices, int, (struct udev_enumerate * obj), (obj), own)                                     \
    X(udev_enumerate_get_list_entry, struct udev_list_entry *, (struct udev_enumerate * obj), (obj), own)
