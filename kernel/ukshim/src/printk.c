/* The kernel log, kept line by line with its level so tests compare exact texts. Setting
 * UKSHIM_PRINTK in the environment also echoes each line to standard error. */
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <linux/kernel.h>

#include <ukshim/ukshim.h>

/* Formats each message and appends it, with its level, to one growing array that tests read back
   by index. The readers and the clear take the same mutex as printk, so an index is checked and
   used in one step. The array owns the formatted strings until ukshim_log_clear, which also runs
   at exit, frees them. */
struct log_line {
    char level;
    char *text;
};

static pthread_mutex_t log_lock = PTHREAD_MUTEX_INITIALIZER;
static struct log_line *lines;
static size_t line_count;
static size_t line_capacity;

int printk(const char *fmt, ...)
{
    char level = 'd';
    char *text = NULL;
    va_list args;
    int length;

    /* The prefix is the KERN_SOH byte and one level character: KERN_SOH, '4', "disk" is kept as
       level '4' and text "disk". Without a prefix the level stays 'd'. */
    if (fmt[0] == KERN_SOH[0] && fmt[1] != '\0') {
        level = fmt[1];
        fmt += 2;
    }
    va_start(args, fmt);
    length = vasprintf(&text, fmt, args);
    va_end(args);
    if (length < 0)
        return 0;
    if (getenv("UKSHIM_PRINTK"))
        fprintf(stderr, "<%c>%s", level, text);

    pthread_mutex_lock(&log_lock);
    if (line_count == line_capacity) {
        size_t capacity = line_capacity ? line_capacity * 2 : 64;
        /* Growing may move the array but not the strings, so texts already handed out stay valid.
           If it fails, the old array is kept and only the new line is lost. */
        struct log_line *grown = realloc(lines, capacity * sizeof(*lines));
        if (!grown) {
            pthread_mutex_unlock(&log_lock);
            free(text);
            return 0;
        }
        lines = grown;
        line_capacity = capacity;
    }
    lines[line_count].level = level;
    lines[line_count].text = text;
    ++line_count;
    pthread_mutex_unlock(&log_lock);
    return length;
}

size_t ukshim_log_count(void)
{
    size_t count;
    pthread_mutex_lock(&log_lock);
    count = line_count;
    pthread_mutex_unlock(&log_lock);
    return count;
}

/* Gives the log's own string, or null past the end; it must not be used after ukshim_log_clear. */
const char *ukshim_log_text(size_t i)
{
    const char *text = NULL;
    pthread_mutex_lock(&log_lock);
    if (i < line_count)
        text = lines[i].text;
    pthread_mutex_unlock(&log_lock);
    return text;
}

char ukshim_log_level(size_t i)
{
    char level = '\0';
    pthread_mutex_lock(&log_lock);
    if (i < line_count)
        level = lines[i].level;
    pthread_mutex_unlock(&log_lock);
    return level;
}

void ukshim_log_clear(void)
{
    size_t i;
    pthread_mutex_lock(&log_lock);
    for (i = 0; i < line_count; ++i)
        free(lines[i].text);
    free(lines);
    lines = NULL;
    line_count = line_capacity = 0;
    pthread_mutex_unlock(&log_lock);
}

/* Lines still held at exit are no leak of the code under test. */
static void __attribute__((destructor)) release_log(void) { ukshim_log_clear(); }
