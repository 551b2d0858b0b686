/*
 * Keeps one mutable table of service calls for all callers.
 */
#include "service.h"

StgRootService& RootService() {
  static StgRootService service{&StgCreateDocfile, &StgOpenStorage};
  return service;
}
