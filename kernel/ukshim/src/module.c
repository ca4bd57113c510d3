/* The modules linked into a test program: their init and exit functions, information texts,
 * parameters and exported symbols, all registered before main() by the module macros. The
 * registry's own memory is plain malloc, so failure injection never reaches it. */
#include <errno.h>
#include <limits.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <ukshim/ukshim.h>

/* Keeps a registry of modules by name, each with its information texts and parameters, and a
   separate list of exported symbols. Registering creates a module's entry on first mention, so
   texts, parameters and functions may arrive in any order, while later queries only look entries
   up. registry_lock guards the lists but is released before a module's init or exit runs.
   Registered names and texts are kept as pointers, so they must outlive the registry, whose
   records a destructor frees at the end. */
struct modinfo {
    struct modinfo *next;
    const char *tag;
    const char *value;
};

struct param {
    struct param *next;
    const char *name;
    const char *type;
    /* Null while only a description has been registered; setting the parameter or asking for its
       mode then treats it as missing. */
    void *address;
    unsigned short perm;
    const char *desc;
    char *text; /* owned copy behind a charp parameter */
};

struct module_entry {
    struct module_entry *next;
    const char *name;
    int (*init)(void);
    void (*exit)(void);
    int loaded;
    int pins; /* symbol_get references not given back */
    struct modinfo *infos;
    struct param *params;
};

struct symbol {
    struct symbol *next;
    const char *module;
    const char *name;
    void *address;
};

static pthread_mutex_t registry_lock = PTHREAD_MUTEX_INITIALIZER;
static struct module_entry *modules;
static struct symbol *symbols;

/* Callers rely on the zeroed memory for null list heads and zero counters, and need no null check
   because failure aborts. */
static void *must_alloc(size_t size)
{
    void *p = calloc(1, size);
    if (!p) {
        perror("ukshim: module registry");
        abort();
    }
    return p;
}

/* The caller must hold registry_lock, both for the walk and for linking a new entry. */
static struct module_entry *find_module(const char *name, int create)
{
    struct module_entry *m;
    for (m = modules; m; m = m->next)
        if (strcmp(m->name, name) == 0)
            return m;
    if (!create)
        return NULL;
    m = must_alloc(sizeof(*m));
    m->name = name;
    m->next = modules;
    modules = m;
    return m;
}

/* Also needs registry_lock. Creating on first mention lets a parameter and its description arrive
   in either order and meet in one record. */
static struct param *find_param(struct module_entry *m, const char *name, int create)
{
    struct param *p;
    for (p = m->params; p; p = p->next)
        if (strcmp(p->name, name) == 0)
            return p;
    if (!create)
        return NULL;
    p = must_alloc(sizeof(*p));
    p->name = name;
    p->next = m->params;
    m->params = p;
    return p;
}

void ukshim_register_init(const char *module, int (*fn)(void))
{
    pthread_mutex_lock(&registry_lock);
    find_module(module, 1)->init = fn;
    pthread_mutex_unlock(&registry_lock);
}

void ukshim_register_exit(const char *module, void (*fn)(void))
{
    pthread_mutex_lock(&registry_lock);
    find_module(module, 1)->exit = fn;
    pthread_mutex_unlock(&registry_lock);
}

void ukshim_register_modinfo(const char *module, const char *tag, const char *value)
{
    struct modinfo *info = must_alloc(sizeof(*info));
    struct module_entry *m;
    pthread_mutex_lock(&registry_lock);
    m = find_module(module, 1);
    info->tag = tag;
    info->value = value;
    info->next = m->infos;
    m->infos = info;
    pthread_mutex_unlock(&registry_lock);
}

void ukshim_register_param(const char *module, const char *name, const char *type, void *address,
                           unsigned short perm)
{
    struct param *p;
    pthread_mutex_lock(&registry_lock);
    p = find_param(find_module(module, 1), name, 1);
    p->type = type;
    p->address = address;
    p->perm = perm;
    pthread_mutex_unlock(&registry_lock);
}

void ukshim_register_param_desc(const char *module, const char *name, const char *desc)
{
    pthread_mutex_lock(&registry_lock);
    find_param(find_module(module, 1), name, 1)->desc = desc;
    pthread_mutex_unlock(&registry_lock);
}

void ukshim_register_symbol(const char *module, const char *name, void *address, int gpl_only)
{
    /* gpl_only is not recorded, so lookups treat both kinds of export alike. */
    struct symbol *s = must_alloc(sizeof(*s));
    (void)gpl_only;
    s->module = module;
    s->name = name;
    s->address = address;
    pthread_mutex_lock(&registry_lock);
    s->next = symbols;
    symbols = s;
    pthread_mutex_unlock(&registry_lock);
}

/* A module without an init function loads at once. If init fails, its error is returned and the
   module stays unloaded, so loading can be tried again. */
int ukshim_module_load(const char *module)
{
    struct module_entry *m;
    int result;
    pthread_mutex_lock(&registry_lock);
    m = find_module(module, 0);
    pthread_mutex_unlock(&registry_lock);
    if (!m || m->loaded)
        return m ? -EEXIST : -ENOENT;
    /* The lock is not held here, because init may call functions such as __symbol_get that take
       it. loaded is set only after init returns, so the module's own symbols cannot be had through
       __symbol_get during init. */
    result = m->init ? m->init() : 0;
    m->loaded = result == 0;
    return result;
}

int ukshim_module_unload(const char *module)
{
    struct module_entry *m;
    pthread_mutex_lock(&registry_lock);
    m = find_module(module, 0);
    pthread_mutex_unlock(&registry_lock);
    if (!m || !m->loaded)
        return -ENOENT;
    /* Each pin from __symbol_get has to be given back first, or other code would keep using a
       module that has exited. */
    if (m->pins > 0)
        return -EBUSY;
    /* loaded is still set while exit runs, so the module's symbols stay reachable until exit
       returns. */
    if (m->exit)
        m->exit();
    m->loaded = 0;
    return 0;
}

const char *ukshim_module_info(const char *module, const char *tag)
{
    const char *value = NULL;
    struct module_entry *m;
    struct modinfo *info;
    pthread_mutex_lock(&registry_lock);
    m = find_module(module, 0);
    /* The search goes on after a match, and new records go in front, so the text registered first
       wins when a tag repeats. */
    for (info = m ? m->infos : NULL; info; info = info->next)
        if (strcmp(info->tag, tag) == 0)
            value = info->value;
    pthread_mutex_unlock(&registry_lock);
    return value;
}

/* The integer parameter types: their ranges and how wide they are stored. */
static const struct integer_type {
    const char *name;
    int is_signed;
    long low;
    unsigned long high;
    size_t size;
} integer_types[] = {
    {"int", 1, INT_MIN, INT_MAX, sizeof(int)},
    {"uint", 0, 0, UINT_MAX, sizeof(unsigned int)},
    {"long", 1, LONG_MIN, LONG_MAX, sizeof(long)},
    {"ulong", 0, 0, ULONG_MAX, sizeof(unsigned long)},
    {"short", 1, SHRT_MIN, SHRT_MAX, sizeof(short)},
    {"ushort", 0, 0, USHRT_MAX, sizeof(unsigned short)},
};

/* Stores nothing unless the whole text is a number in range, so a failed set keeps the old value.
   Base 0 takes decimal, hexadecimal and octal: "0x10" stores 16 and "010" stores 8. */
static int set_integer(const struct integer_type *type, void *address, const char *text)
{
    char *end;
    unsigned long bits;
    /* strtol and strtoul report overflow through errno but do not clear it on success. */
    errno = 0;
    if (type->is_signed) {
        long value = strtol(text, &end, 0);
        /* high is unsigned so that it can hold ULONG_MAX. Only positive values are compared with
           it, as a negative one would turn huge in the cast. For short, 32768 is refused and
           -32768 passes. */
        if (value < type->low || (value > 0 && (unsigned long)value > type->high))
            return -EINVAL;
        bits = (unsigned long)value;
    } else {
        /* strtoul accepts a minus sign and wraps: "-1" would become ULONG_MAX, which the ulong
           range allows. */
        if (*text == '-')
            return -EINVAL;
        bits = strtoul(text, &end, 0);
        if (bits > type->high)
            return -EINVAL;
    }
    /* Catches overflow, text without digits, and anything left after the number, as in "12x". */
    if (errno || end == text || *end != '\0')
        return -EINVAL;
    /* Storing through unsigned types of the same width keeps the low bits: -1 for a short is
       stored as 0xffff and reads back as -1. */
    if (type->size == sizeof(short))
        *(unsigned short *)address = (unsigned short)bits;
    else if (type->size == sizeof(int))
        *(unsigned int *)address = (unsigned int)bits;
    else
        *(unsigned long *)address = bits;
    return 0;
}

/* The caller holds registry_lock and has checked that address is set. A type that is neither in
   the integer table nor bool or charp gives -EINVAL. */
static int set_param(struct param *p, const char *value)
{
    size_t i;
    for (i = 0; i < sizeof(integer_types) / sizeof(integer_types[0]); ++i)
        if (strcmp(p->type, integer_types[i].name) == 0)
            return set_integer(&integer_types[i], p->address, value);
    if (strcmp(p->type, "bool") == 0) {
        if (strcmp(value, "1") == 0 || strcmp(value, "y") == 0 || strcmp(value, "Y") == 0)
            *(_Bool *)p->address = 1;
        else if (strcmp(value, "0") == 0 || strcmp(value, "n") == 0 || strcmp(value, "N") == 0)
            *(_Bool *)p->address = 0;
        else
            return -EINVAL;
        return 0;
    }
    if (strcmp(p->type, "charp") == 0) {
        char *copy = strdup(value);
        if (!copy)
            return -ENOMEM;
        /* Copying before freeing keeps the old text if strdup fails. text is null until the first
           set, so the module's own default string is never freed. A pointer the module saved from
           an earlier set is no longer valid after this. */
        free(p->text);
        p->text = copy;
        *(char **)p->address = copy;
        return 0;
    }
    return -EINVAL;
}

int ukshim_module_param_set(const char *module, const char *name, const char *value)
{
    struct module_entry *m;
    struct param *p;
    int result;
    pthread_mutex_lock(&registry_lock);
    m = find_module(module, 0);
    p = m ? find_param(m, name, 0) : NULL;
    result = p && p->address ? set_param(p, value) : -ENOENT;
    pthread_mutex_unlock(&registry_lock);
    return result;
}

int ukshim_module_param_perm(const char *module, const char *name)
{
    struct module_entry *m;
    struct param *p;
    int perm;
    pthread_mutex_lock(&registry_lock);
    m = find_module(module, 0);
    p = m ? find_param(m, name, 0) : NULL;
    /* A mode of 0 is a valid answer, so a missing parameter gives -1. */
    perm = p && p->address ? p->perm : -1;
    pthread_mutex_unlock(&registry_lock);
    return perm;
}

const char *ukshim_module_param_desc(const char *module, const char *name)
{
    struct module_entry *m;
    struct param *p;
    const char *desc;
    pthread_mutex_lock(&registry_lock);
    m = find_module(module, 0);
    p = m ? find_param(m, name, 0) : NULL;
    desc = p ? p->desc : NULL;
    pthread_mutex_unlock(&registry_lock);
    return desc;
}

/* Ignores whether the module is loaded and takes no pin, unlike __symbol_get. Of equal names, the
   one registered first wins, as the last match is kept. */
void *ukshim_symbol_address(const char *name)
{
    struct symbol *s;
    void *address = NULL;
    pthread_mutex_lock(&registry_lock);
    for (s = symbols; s; s = s->next)
        if (strcmp(s->name, name) == 0)
            address = s->address;
    pthread_mutex_unlock(&registry_lock);
    return address;
}

/* A symbol is reachable while its module is loaded; symbols of code linked in without an init
 * function (built into the kernel, as it were) always are. */
static struct module_entry *exporter_of(const char *name, void **address)
{
    struct symbol *s;
    /* Here the newest registration of a name decides: if its module is not loaded, the search ends
       without trying older ones and leaves *address untouched. */
    for (s = symbols; s; s = s->next)
        if (strcmp(s->name, name) == 0) {
            struct module_entry *m = find_module(s->module, 0);
            if (m && m->init && !m->loaded)
                return NULL;
            *address = s->address;
            return m;
        }
    return NULL;
}

/* The pin makes ukshim_module_unload return -EBUSY until __symbol_put is called. An unknown
   symbol, or one whose module is not loaded, gives null. */
void *__symbol_get(const char *name)
{
    void *address = NULL;
    struct module_entry *m;
    pthread_mutex_lock(&registry_lock);
    m = exporter_of(name, &address);
    if (m)
        ++m->pins;
    pthread_mutex_unlock(&registry_lock);
    return address;
}

void __symbol_put(const char *name)
{
    void *address = NULL;
    struct module_entry *m;
    pthread_mutex_lock(&registry_lock);
    /* The exporter is looked up again by name; its pin has kept it loaded since the get. Pins are
       counted per module, not per symbol. */
    m = exporter_of(name, &address);
    if (!m || m->pins <= 0) {
        fprintf(stderr, "ukshim: symbol_put(%s) without a symbol_get\n", name);
        abort();
    }
    --m->pins;
    pthread_mutex_unlock(&registry_lock);
}

int ukshim_module_pins(const char *module)
{
    struct module_entry *m;
    int pins;
    pthread_mutex_lock(&registry_lock);
    m = find_module(module, 0);
    pins = m ? m->pins : 0;
    pthread_mutex_unlock(&registry_lock);
    return pins;
}

/* Runs at program exit without taking the lock, so no other thread may still be using the
   registry. Copied charp texts go too, so parameters set from tests must not be read afterwards. */
static void __attribute__((destructor)) release_registry(void)
{
    while (modules) {
        struct module_entry *m = modules;
        modules = m->next;
        while (m->infos) {
            struct modinfo *info = m->infos;
            m->infos = info->next;
            free(info);
        }
        while (m->params) {
            struct param *p = m->params;
            m->params = p->next;
            free(p->text);
            free(p);
        }
        free(m);
    }
    while (symbols) {
        struct symbol *s = symbols;
        symbols = s->next;
        free(s);
    }
}
