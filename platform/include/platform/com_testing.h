// Test hooks of the COM run time. For tests only: no product code calls these.
#pragma once

#include "platform/status.h"

// How many successful CoInitialize calls on the calling thread are not yet undone.
int CoInitializeCountForTesting();
// Makes every later CoInitialize on the calling thread fail with `failure` (and count
// nothing) until it is called again with S_OK.
void SetCoInitializeFailureForTesting(HRESULT failure);
