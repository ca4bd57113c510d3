/*
 * Declares the accessor for the shared factory of thread information.
 */
#ifndef TIRN_LINUX_PROCESSANDTHREAD_FACTORYIMPL_H
#define TIRN_LINUX_PROCESSANDTHREAD_FACTORYIMPL_H

#include "ifaces/process_and_thread.h"

IThreadAndProcessFactory *newLinuxThreadAndProcessFactoryImpl(void);

#endif
