#ifndef UKSHIM_UKSHIM_DEVICES_H
#define UKSHIM_UKSHIM_DEVICES_H

/* Misc devices, driven as the system calls on their nodes would drive them; symbol pins; runs of
 * failing allocations. */

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

struct file;

/* The misc-device list as the kernel shows it ("%3i %s\n" per device, newest first); the text's
 * length, at most size - 1 bytes written. */
size_t ukshim_misc_list(char *buffer, size_t size);
/* The minor of the registered device of this name; -1 when none. */
int ukshim_misc_minor(const char *name);
/* The next misc_register, or misc_deregister, fails with this error. */
void ukshim_misc_refuse_register(int error);
void ukshim_misc_refuse_deregister(int error);

/* Opens the device of this minor through its open operation; NULL with *error set when there is
 * none (-ENODEV) or open refuses. Close with ukshim_file_close. */
struct file *ukshim_misc_open(int minor, unsigned int flags, int *error);
/* The ioctl as the system call hands it on: -ENOTTY without an ioctl operation. */
long ukshim_file_ioctl(struct file *file, unsigned int command, unsigned long argument);
/* The events among `events` (plus error and hang-up) that the file's poll reports, waiting up to
 * `timeout_ms` (negative: without end) for one; a poll that answers a negative errno reports it
 * as the kernel would, as a mask with nearly every bit set. */
unsigned int ukshim_file_poll(struct file *file, unsigned int events, int timeout_ms);
/* The file's status flags, as fcntl F_GETFL and F_SETFL see them. */
unsigned int ukshim_file_flags(struct file *file);
void ukshim_file_set_flags(struct file *file, unsigned int flags);

/* symbol_get references into the module not given back. */
int ukshim_module_pins(const char *module);

/* Allocations n (1: the next) to n + count - 1 fail; n 0 fails none. */
void ukshim_fail_allocation_run(unsigned long n, unsigned long count);

#ifdef __cplusplus
}
#endif

#endif
