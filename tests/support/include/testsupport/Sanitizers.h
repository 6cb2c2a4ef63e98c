#pragma once
// The sanitizer a test program is built with: gcc names it with __SANITIZE_*__, clang answers
// __has_feature. OSTREL_TEST_ASAN / OSTREL_TEST_TSAN are 1 under AddressSanitizer / ThreadSanitizer.

#if defined(__SANITIZE_ADDRESS__)
#define OSTREL_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define OSTREL_TEST_ASAN 1
#endif
#endif
#ifndef OSTREL_TEST_ASAN
#define OSTREL_TEST_ASAN 0
#endif

#if defined(__SANITIZE_THREAD__)
#define OSTREL_TEST_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define OSTREL_TEST_TSAN 1
#endif
#endif
#ifndef OSTREL_TEST_TSAN
#define OSTREL_TEST_TSAN 0
#endif
