/*
 * Gives the C++ tests a configurable they can inspect, and C entry points to the configurators and
 * to the exported portability table. A test builds a TestConfigurable, attaches it, lets the
 * configurator call its `get` and `set` slots, then looks at what arrived. The slots receive the
 * item itself as `self`, since `object` points back to it. Detach an item, or delete its
 * configurator, before freeing it, because the configurator works on the record embedded in it.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <linux/err.h>
#include <linux/fs.h>

#include "ifaces/app_ctrl.h"
#include "components/services/configurator_impl/configurator_impl.h"
#include "platforms/linux/glue.h"

#include <ukshim/ukshim.h>

#include "kernel/support/KernelBridge.h"
#include "kernel/support/Portability.h"

/* The test's configurable lives in ordinary memory: injected allocation failures are meant for
 * the code under test only. */
struct TestConfigurable {
  /* Embedded, so attach and detach are given an address inside the item, and that address stays
     the same for its whole life. */
  IConfigurable i_IConfigurable;
  char *mName;
  size_t mCount;
  /* Each element's `value` owns the text buffer; the matching mTexts entry just points to it or is
     NULL. */
  PODConfigurationElement *mElements; /* mCount + 1, the last one ends the array */
  char **mTexts;                      /* current texts; NULL: `get` answers none */
  char **mLastSet;
  int mSetCalls;
};

static long elementIndex(struct TestConfigurable *item, const char *element) {
  size_t i;
  for (i = 0; i < item->mCount; ++i)
    if (strcmp(item->mElements[i].name, element) == 0) return (long)i;
  return -1;
}

static const char *testName(void *self) { return ((struct TestConfigurable *)self)->mName; }
static PODConfigurationElement *testAll(void *self) { return ((struct TestConfigurable *)self)->mElements; }

static const char *testGet(void *self, const char *element) {
  struct TestConfigurable *item = self;
  long i = elementIndex(item, element);
  return i < 0 ? NULL : item->mTexts[i];
}

/* The call is counted before the lookup, so a `set` for an unknown element still shows in the
   count. The full value is kept in mLastSet even when the stored text is cut: with maxSize 4,
   "abcdef" is recorded whole and stored as "abc". An element whose text is NULL stays without one. */
static void testSet(void *self, const char *element, const char *value) {
  struct TestConfigurable *item = self;
  long i = elementIndex(item, element);
  ++item->mSetCalls;
  if (i < 0) return;
  free(item->mLastSet[i]);
  item->mLastSet[i] = strdup(value);
  if (item->mTexts[i] && item->mElements[i].maxvalue_sz > 0)
    snprintf(item->mTexts[i], (size_t)item->mElements[i].maxvalue_sz, "%s", value);
}

/* The test owns the item and may still read its records, so this slot must not free it;
   testConfigurableFree does. */
static void testDelete(void *self) { (void)self; }

struct TestConfigurable *testConfigurableNew(const char *name, const TestElementSpec *elements, size_t count) {
  struct TestConfigurable *item = calloc(1, sizeof(*item));
  size_t i;
  item->i_IConfigurable.name = testName;
  item->i_IConfigurable.all = testAll;
  item->i_IConfigurable.get = testGet;
  item->i_IConfigurable.set = testSet;
  item->i_IConfigurable.object = item;
  item->i_IConfigurable.delete = testDelete;
  item->mName = strdup(name);
  item->mCount = count;
  /* The extra zeroed entry has a NULL name and ends the array, also when count is 0. */
  item->mElements = calloc(count + 1, sizeof(*item->mElements));
  item->mTexts = calloc(count + 1, sizeof(*item->mTexts));
  item->mLastSet = calloc(count + 1, sizeof(*item->mLastSet));
  for (i = 0; i < count; ++i) {
    size_t size = (size_t)(elements[i].maxSize > 0 ? elements[i].maxSize : 1);
    /* The initial text is copied whole even when it exceeds maxSize: maxSize 4 with "hello"
       allocates 6 bytes, while maxvalue_sz stays 4 and bounds later writes. */
    if (strlen(elements[i].initial) + 1 > size) size = strlen(elements[i].initial) + 1;
    item->mTexts[i] = calloc(1, size);
    strcpy(item->mTexts[i], elements[i].initial);
    item->mElements[i].name = strdup(elements[i].name);
    item->mElements[i].value = item->mTexts[i];
    item->mElements[i].maxvalue_sz = elements[i].maxSize;
    item->mElements[i].writable = elements[i].writable != 0;
    item->mElements[i].world_readable = elements[i].worldReadable != 0;
  }
  return item;
}

void testConfigurableFree(struct TestConfigurable *item) {
  size_t i;
  for (i = 0; i < item->mCount; ++i) {
    free((char *)item->mElements[i].name);
    /* Freed through `value`, because the mTexts entry may have been set to NULL. */
    free(item->mElements[i].value);
    free(item->mLastSet[i]);
  }
  free(item->mElements);
  free(item->mTexts);
  free(item->mLastSet);
  free(item->mName);
  free(item);
}

void testConfigurableSetText(struct TestConfigurable *item, const char *element, const char *text) {
  long i = elementIndex(item, element);
  if (i < 0) return;
  if (!text) {
    item->mTexts[i] = NULL;
    return;
  }
  /* Points back at the element's buffer, which a NULL text earlier left allocated. The copy is cut
     to maxSize - 1 characters; a maxSize of 0 gives a bound of 1, so the text becomes empty. */
  item->mTexts[i] = item->mElements[i].value;
  snprintf(item->mTexts[i], (size_t)(item->mElements[i].maxvalue_sz > 0 ? item->mElements[i].maxvalue_sz : 1), "%s",
           text);
}

const char *testConfigurableLastSet(struct TestConfigurable *item, const char *element) {
  long i = elementIndex(item, element);
  return i < 0 ? NULL : item->mLastSet[i];
}

int testConfigurableSetCalls(struct TestConfigurable *item) { return item->mSetCalls; }

struct IConfigurator *bridgeNewConfigurator(int kind, int noprocfs) {
  switch (kind) {
    case BridgeProcfs:
      return newProcfsConfigurator();
    case BridgeSecurityfs:
      return newSecurityfsConfigurator();
    /* Takes any kind but the two above, and is the one case that uses `noprocfs`. */
    default:
      return newDualfsConfigurator(noprocfs != 0);
  }
}

int bridgeAttach(struct IConfigurator *configurator, int group, struct TestConfigurable *item) {
  return configurator->attach(configurator->object, (EConfigurationGroup)group, &item->i_IConfigurable);
}

void bridgeDetach(struct IConfigurator *configurator, struct TestConfigurable *item) {
  configurator->detach(configurator->object, &item->i_IConfigurable);
}

void bridgeDelete(struct IConfigurator *configurator) { configurator->delete (configurator->object); }

const IPortabilityApplicationControl *bridgePortability(void) {
  /* Looked up by name on each call, so the answer follows the module being loaded or unloaded; a
     kept address could outlive its module. */
  const IPortabilityApplicationControl *(*lookup)(void) =
      (const IPortabilityApplicationControl *(*)(void))ukshim_symbol_address("TIRN_Portability");
  return lookup ? lookup() : NULL;
}

struct IConfigurator *bridgePortabilityConfigurator(void) {
  const IPortabilityApplicationControl *table = bridgePortability();
  return table ? table->configurator() : NULL;
}

void *bridgePortabilitySystemRoot(void) {
  const IPortabilityApplicationControl *table = bridgePortability();
  return table ? table->systemRoot() : NULL;
}

int bridgePortabilityFactoriesAnswer(void) {
  const IPortabilityApplicationControl *table = bridgePortability();
  IFilesystemFactory *files;
  IPersonalityFactory *personalities;
  IThreadAndProcessFactory *threads;
  if (!table) return 0;
  files = table->filesystemFactory();
  personalities = table->personalityFactory();
  threads = table->threadandprocessFactory();
  /* Each pointer is tested before its `object` is read, so a missing factory gives 0. */
  return files && files->object == files && personalities && personalities->object == personalities && threads &&
         threads->object == threads;
}

long bridgeGetnameThroughSymbolOffset(const void *userName) {
  struct filename *name = tirn_getname(userName);
  /* Failure comes back encoded in the pointer, so it is turned into a negative errno, such as -14
     for EFAULT, and there is no name to put back. */
  if (IS_ERR(name)) return PTR_ERR(name);
  tirn_putname(name);
  return 0;
}
