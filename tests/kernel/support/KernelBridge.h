#pragma once

/* The kernel tests reach the modules' C code through these functions: the interface records have
 * slots named `delete`, which C++ cannot include, so only opaque pointers cross over. */

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

struct IConfigurator;
struct TestConfigurable;

typedef struct TestElementSpec {
  const char *name;
  const char *initial;
  int maxSize;
  int writable;
  int worldReadable;
} TestElementSpec;

/* A configurable named `name` with the given elements; `get` answers an element's text, `set`
 * keeps what it was given (see testConfigurableLastSet) and stores at most maxSize - 1 of it. */
struct TestConfigurable *testConfigurableNew(const char *name, const TestElementSpec *elements, size_t count);
void testConfigurableFree(struct TestConfigurable *item);
/* Replaces an element's text; NULL makes `get` answer none for it. */
void testConfigurableSetText(struct TestConfigurable *item, const char *element, const char *text);
/* The last text `set` was given for the element, NULL when never; and how often `set` ran. */
const char *testConfigurableLastSet(struct TestConfigurable *item, const char *element);
int testConfigurableSetCalls(struct TestConfigurable *item);

enum { BridgeProcfs = 0, BridgeSecurityfs = 1, BridgeDualfs = 2 };

struct IConfigurator *bridgeNewConfigurator(int kind, int noprocfs);
int bridgeAttach(struct IConfigurator *configurator, int group, struct TestConfigurable *item);
void bridgeDetach(struct IConfigurator *configurator, struct TestConfigurable *item);
void bridgeDelete(struct IConfigurator *configurator);

/* The slots of the exported TIRN_Portability, found by name as another module would. NULL when
 * the symbol is not exported. */
struct IConfigurator *bridgePortabilityConfigurator(void);
void *bridgePortabilitySystemRoot(void);
/* The three factory slots answer records whose `object` is the record itself. */
int bridgePortabilityFactoriesAnswer(void);

/* A kernel internal reached by its distance from printk; `getname` with a faulting pointer. */
long bridgeGetnameThroughSymbolOffset(const void *userName);

#ifdef __cplusplus
}
#endif
