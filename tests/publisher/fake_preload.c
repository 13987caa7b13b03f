// SPDX-License-Identifier: LGPL-2.1-or-later
/* Stands in for the preload library when the CLI's -- mode is tested: the
 * test checks what the command is given, not what the library does. */
int owc_test_fake_preload_marker;
