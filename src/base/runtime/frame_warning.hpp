#pragma once
// g++ 12 reports -Wmismatched-new-delete on some coroutines once it inlines Asio's frame
// allocator: the frame is allocated and freed by the same `awaitable_frame_base` operators
// (its new and its sized delete), which the warning does not see as a pair. A false positive
// of the compiler; the two macros silence it around the coroutines where it arises, nowhere else.
#if defined(__GNUC__) && !defined(__clang__)
#define LK_ASIO_FRAME_WARNING_OFF \
  _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Wmismatched-new-delete\"")
#define LK_ASIO_FRAME_WARNING_ON _Pragma("GCC diagnostic pop")
#else
#define LK_ASIO_FRAME_WARNING_OFF
#define LK_ASIO_FRAME_WARNING_ON
#endif
