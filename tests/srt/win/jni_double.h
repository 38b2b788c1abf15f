// A JNI environment for driving the bridge's natives without a JVM: it
// implements only the JNI functions the natives call (strings, byte and
// boolean arrays, object arrays, fields of the holder and statistics objects,
// the validateStreamID call back, pending exceptions, local frames, the
// JavaVM's thread attachment). Every other slot of the function table stops
// the program with a message, as does a call with an object of the wrong
// kind. Objects live until the double is destroyed.
#ifndef QARVO_SRT_TEST_JNI_DOUBLE_H
#define QARVO_SRT_TEST_JNI_DOUBLE_H

#include <jni.h>

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qarvo::srt::test {

class JniDouble;

// What validateStreamID gets: the stream id, and the passphrase and
// "required" elements it may set; -1 refuses. throwInstead leaves an
// exception pending instead of returning.
struct ValidateCall {
  std::u16string streamId;
  std::u16string* passPhrase;  // element 0 of the String[]; untouched: ""
  bool* passPhraseSet;
  bool* required;
  bool throwInstead = false;
};
using Validator = std::function<jint(ValidateCall&)>;

struct Object {
  enum class Kind { String, ByteArray, BooleanArray, ObjectArray, Class, Instance } kind;
  std::string className;  // the class of an instance, or the class a Class stands for
  std::u16string text;
  std::vector<jbyte> bytes;
  std::vector<jboolean> flags;
  std::vector<Object*> items;
  struct Value {
    jlong j = 0;
    jint i = 0;
    jdouble d = 0;
    jboolean z = JNI_FALSE;
    Object* l = nullptr;
    bool set = false;
  };
  std::map<std::string, Value> fields;
  Validator validate;  // SRTNativeAPI instances
};

class JniDouble {
 public:
  JniDouble();
  ~JniDouble();
  JniDouble(const JniDouble&) = delete;
  JniDouble& operator=(const JniDouble&) = delete;

  JNIEnv* env() { return &env_; }

  // Objects as Java would hand them to a native.
  jstring string(const std::u16string& text);
  jstring string(const std::string& ascii);
  jbyteArray bytes(const std::vector<jbyte>& content);
  jobject holder(const char* simpleName);  // "LongHolder", "IntHolder", "StringHolder", ...
  jobject stats();                         // an SRTNativeTraceStats
  jobject api(Validator validate = {});    // an SRTNativeAPI (or subclass) instance

  // Reading back what a native left.
  static Object* object(jobject o) { return reinterpret_cast<Object*>(o); }
  Object::Value field(jobject o, const std::string& name);
  std::string utf8(jstring s);
  std::vector<jbyte> content(jbyteArray a);

  // The number of validateStreamID calls so far.
  int validateCalls() const { return validateCalls_.load(); }
  // Misuse seen (a wrong kind, a range outside an array): the first message.
  std::string misuse();

  // For the JNI functions.
  Object* make(Object::Kind kind, std::string className = {});
  void fail(const std::string& what);
  static JniDouble& of(JNIEnv* env);
  static JniDouble& of(JavaVM* vm);
  std::recursive_mutex& mutex() { return mutex_; }
  std::atomic<int> validateCalls_{0};
  JavaVM vm_;

 private:
  JNINativeInterface_ functions_;
  JNIInvokeInterface_ invoke_;
  JNIEnv env_;
  std::recursive_mutex mutex_;
  std::deque<std::unique_ptr<Object>> arena_;
  std::string misuse_;
};

}  // namespace qarvo::srt::test

#endif
