// Stream-id validation: the SRT library's listen callback asks the Java
// listener (validateStreamID) whether to accept each caller, and with which
// passphrase.
#ifndef QARVO_SRT_LISTEN_CALLBACK_H
#define QARVO_SRT_LISTEN_CALLBACK_H

#include <jni.h>
#include <srt/srt.h>

#include <cstddef>
#include <cstdint>

namespace qarvo::srt {

struct ListenCallbackContext {
  JavaVM* vm = nullptr;
  jobject listener = nullptr;  // global reference
  SRTSOCKET socket = SRT_INVALID_SOCK;
  std::uintptr_t key = 0;  // what the library hands back to the callback
  int running = 0;         // callbacks in progress
  bool retired = false;    // freed once no callback runs
};

// The library's callback; opaque is a context key from addListenContext.
int listenCallback(void* opaque, SRTSOCKET ns, int hsVersion, const sockaddr* peer, const char* streamId);

// Makes a context for listener (a new global reference) on socket and returns
// it; a context earlier made for the same socket is retired.
ListenCallbackContext* addListenContext(JNIEnv* env, jobject listener, SRTSOCKET socket);

// Retires the contexts of a socket that was closed, or of every socket (after
// the library stopped). A retired context is freed at once, or by the last
// callback that still runs on it.
void retireListenContexts(JNIEnv* env, SRTSOCKET socket);
void retireAllListenContexts(JNIEnv* env);
void retireListenContext(JNIEnv* env, ListenCallbackContext* ctx);

std::size_t liveListenContexts();

// How srt_listenbacklog installs the callback; tests replace it to see a
// failing installation.
using ListenCallbackInstaller = int (*)(SRTSOCKET, srt_listen_callback_fn*, void*);
void setListenCallbackInstaller(ListenCallbackInstaller installer);
ListenCallbackInstaller listenCallbackInstaller();

}  // namespace qarvo::srt

#endif
