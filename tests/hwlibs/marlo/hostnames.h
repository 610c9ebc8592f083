// Whether the board tests may list boards by host name.
//
// The first contact resolves host names with glibc's asynchronous lookups, whose helper
// threads glibc starts from inside itself: ThreadSanitizer's hook on thread creation never
// runs for them, so the first allocation on such a thread finds no sanitizer state and
// crashes the sanitizer (for every name, "localhost" from the hosts file as well as one the
// resolver does not know). The sanitizer cannot check those threads at all, so under it the
// tests list numeric addresses only; every other build checks the lookups.
#pragma once

#if defined(__SANITIZE_THREAD__)
#define ZV_TEST_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ZV_TEST_UNDER_TSAN 1
#endif
#endif

#ifdef ZV_TEST_UNDER_TSAN
constexpr bool kBoardsByHostName = false;
#else
constexpr bool kBoardsByHostName = true;
#endif
