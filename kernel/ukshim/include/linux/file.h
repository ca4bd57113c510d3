#ifndef UKSHIM_LINUX_FILE_H
#define UKSHIM_LINUX_FILE_H

struct file;

struct file *get_file(struct file *file);
void fput(struct file *file);
/* The calling task's open file behind a descriptor, with a reference; NULL for none. */
struct file *fget(unsigned int fd);

#endif
