/*
 * Stands in for a Java virtual machine: it offers a JNIEnv and a JavaVM whose function tables
 * point at the functions below, so native code can run without Java. Handles such as jobject and
 * jstring are plain pointers to Object records that the double's arena owns. A test makes the
 * arguments with the JniDouble methods at the end, passes them to the natives, and reads the
 * results back from the same records. Errors that Java would report become a pending exception
 * through raise, while wrong use of JNI is recorded by fail for misuse() to return. The attach
 * state, frame depth and pending exception are kept per thread, and everything else hangs on the
 * single live double.
 */
#include "jni_double.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <tuple>

namespace qarvo::srt::test {

namespace {

// Set by the constructor and cleared by the destructor. JniDouble::of dereferences it unchecked,
// so a double must be alive during every JNI call.
JniDouble* g_double = nullptr;
thread_local Object* t_pending = nullptr;  // the exception pending on this thread
// Decides what GetEnv answers: a new thread is told JNI_EDETACHED until it calls
// AttachCurrentThread.
thread_local bool t_attached = false;
// Depth of local frames pushed and not yet popped; it must be back at 0 when the thread detaches.
thread_local int t_frames = 0;

const char* const kPackage = "com/qarvo/kvb/protocol/srt/socket/";
// Takes a String, a String[] and a boolean[] and returns an int. CallIntMethodV reads its
// arguments in this order, so the two must change together.
const char* const kValidateSignature = "(Ljava/lang/String;[Ljava/lang/String;[Z)I";

// The fields each class of the bridge's Java side declares (name, signature).
// The statistics class declares fields of the three number types; its names
// are the bridge's to choose and are read back by name.
bool declared(const std::string& cls, const std::string& name, const std::string& sig) {
  // The match is exact: "value" with "J" is declared on LongHolder, but "value" with "I" is not,
  // and GetFieldID then raises NoSuchFieldError.
  const std::string p = kPackage;
  if (cls == p + "LongHolder") return name == "value" && sig == "J";
  if (cls == p + "IntHolder") return name == "value" && sig == "I";
  if (cls == p + "BooleanHolder") return name == "value" && sig == "Z";
  if (cls == p + "DoubleHolder") return name == "value" && sig == "D";
  if (cls == p + "StringHolder") return name == "value" && sig == "Ljava/lang/String;";
  if (cls == p + "SRTNativeAPI") return name == "nativeCtxPtr" && sig == "J";
  if (cls == p + "SRTNativeTraceStats") return !name.empty() && (sig == "I" || sig == "J" || sig == "D");
  return false;
}

// What a jfieldID points to. It remembers the class and signature so that fieldOf can tell when an
// id is used on the wrong object or with the wrong setter.
struct FieldId {
  std::string cls, name, sig;
  // Comparing all three parts keeps one entry per field, so asking twice for the same field gives
  // the same id.
  bool operator<(const FieldId& o) const {
    return std::tie(cls, name, sig) < std::tie(o.cls, o.name, o.sig);
  }
};
// A std::set because its elements keep their addresses when others are added, and those addresses
// are the ids. It is made once and outlives the double, so ids stay valid for a later one.
std::set<FieldId>* g_fieldIds = nullptr;
struct MethodId {
  int unused;
};
// Only the address counts: it is the one jmethodID that GetMethodID hands out and CallIntMethodV
// accepts.
MethodId g_validate{0};

JniDouble& D(JNIEnv* env) { return JniDouble::of(env); }

// Turns a handle into its record, checking the kind on the way. A null or wrong handle is recorded
// as misuse and gives nullptr, so callers must test the result before using it.
Object* as(JNIEnv* env, jobject o, Object::Kind kind, const char* function) {
  Object* obj = JniDouble::object(o);
  if (!obj || obj->kind != kind) {
    D(env).fail(std::string(function) + ": null or an object of another kind");
    return nullptr;
  }
  return obj;
}

// Makes an exception pending on the calling thread, replacing one already there. It does not
// unwind anything: the JNI function still has to return, and the native learns of it from
// ExceptionCheck.
void raise(JNIEnv* env, const char* cls) { t_pending = D(env).make(Object::Kind::Instance, cls); }

// Fills the table slots without an implementation. There is no sensible value to return to the
// native, so the program stops; stderr is flushed first because abort need not do it.
[[noreturn]] void unimplemented() {
  std::fprintf(stderr, "JNI double: the bridge called a JNI function that the double does not implement\n");
  std::fflush(stderr);
  std::abort();
}

// --- the JNI functions -------------------------------------------------------

jint JNICALL GetJavaVM(JNIEnv* env, JavaVM** vm) {
  *vm = &D(env).vm_;
  return JNI_OK;
}

// The arena owns the objects, not the references, so a global reference is the same pointer and
// the two delete functions have nothing to release.
jobject JNICALL NewGlobalRef(JNIEnv*, jobject o) { return o; }
void JNICALL DeleteGlobalRef(JNIEnv*, jobject) {}
void JNICALL DeleteLocalRef(JNIEnv*, jobject) {}
jboolean JNICALL ExceptionCheck(JNIEnv*) { return t_pending ? JNI_TRUE : JNI_FALSE; }
void JNICALL ExceptionClear(JNIEnv*) { t_pending = nullptr; }

jint JNICALL PushLocalFrame(JNIEnv*, jint capacity) {
  // A refused push is not counted, so it must not be followed by a pop.
  if (capacity < 0) return JNI_ERR;
  ++t_frames;
  return JNI_OK;
}

jobject JNICALL PopLocalFrame(JNIEnv* env, jobject result) {
  // The depth stays at 0 after a surplus pop, so that one mistake does not upset the check at
  // detach.
  if (t_frames == 0) D(env).fail("PopLocalFrame without PushLocalFrame");
  else --t_frames;
  // Popping a frame frees nothing here, so the result needs no new reference.
  return result;
}

jclass JNICALL FindClass(JNIEnv* env, const char* name) {
  std::string n = name ? name : "";
  // rfind with position 0 is a prefix test: any name in the bridge's package is found, even one
  // that declared has no fields for. Each call makes a new Class record, so classes are compared
  // by name and not by pointer.
  if (n == "java/lang/String" || n.rfind(kPackage, 0) == 0) {
    Object* c = D(env).make(Object::Kind::Class, n);
    return reinterpret_cast<jclass>(c);
  }
  raise(env, "java/lang/NoClassDefFoundError");
  return nullptr;
}

jclass JNICALL GetObjectClass(JNIEnv* env, jobject o) {
  Object* obj = JniDouble::object(o);
  if (!obj) {
    D(env).fail("GetObjectClass: null");
    return nullptr;
  }
  return reinterpret_cast<jclass>(D(env).make(Object::Kind::Class, obj->className));
}

jboolean JNICALL IsInstanceOf(JNIEnv* env, jobject o, jclass c) {
  Object* cls = as(env, c, Object::Kind::Class, "IsInstanceOf");
  Object* obj = JniDouble::object(o);
  if (!obj) return JNI_TRUE;  // null is an instance of every class
  // Only the very same class name matches; the double knows no superclasses or interfaces.
  return cls && obj->className == cls->className ? JNI_TRUE : JNI_FALSE;
}

jfieldID JNICALL GetFieldID(JNIEnv* env, jclass c, const char* name, const char* sig) {
  Object* cls = as(env, c, Object::Kind::Class, "GetFieldID");
  if (!cls || !name || !sig) return nullptr;
  if (!declared(cls->className, name, sig)) {
    raise(env, "java/lang/NoSuchFieldError");
    return nullptr;
  }
  std::lock_guard lock(D(env).mutex());
  // insert returns the existing element when the field was asked for before. The cast only removes
  // the const that the set puts on its elements; an id's contents must never change, as they are
  // its sort key.
  auto it = g_fieldIds->insert(FieldId{cls->className, name, sig}).first;
  return reinterpret_cast<jfieldID>(const_cast<FieldId*>(&*it));
}

jmethodID JNICALL GetMethodID(JNIEnv* env, jclass c, const char* name, const char* sig) {
  Object* cls = as(env, c, Object::Kind::Class, "GetMethodID");
  if (!cls || !name || !sig) return nullptr;
  if (cls->className == std::string(kPackage) + "SRTNativeAPI" && std::strcmp(name, "validateStreamID") == 0 &&
      std::strcmp(sig, kValidateSignature) == 0)
    return reinterpret_cast<jmethodID>(&g_validate);
  // As in Java, an unknown method is an exception and not a misuse.
  raise(env, "java/lang/NoSuchMethodError");
  return nullptr;
}

// Finds the value slot that a setter writes, or records a misuse and returns nullptr. Callers hold
// the lock, since the slot is still being written after this returns.
Object::Value* fieldOf(JNIEnv* env, jobject o, jfieldID id, char sig, const char* function) {
  Object* obj = as(env, o, Object::Kind::Instance, function);
  auto* f = reinterpret_cast<FieldId*>(id);
  if (!obj || !f) {
    if (obj) D(env).fail(std::string(function) + ": null field id");
    return nullptr;
  }
  // Catches an id taken from another class and a setter of the wrong type: SetLongField passes
  // 'J', so the id of IntHolder's "value", whose signature is "I", is refused.
  if (f->cls != obj->className || f->sig.empty() || f->sig[0] != sig) {
    D(env).fail(std::string(function) + ": field " + f->cls + "." + f->name + " on a " + obj->className);
    return nullptr;
  }
  // operator[] creates the slot on the first write, and the flag lets a test tell a written zero
  // from a field that was never touched.
  Object::Value& v = obj->fields[f->name];
  v.set = true;
  return &v;
}

// Set<Type>Field for a field whose signature starts with sig.
template <char sig, class T, T Object::Value::*member>
void JNICALL setField(JNIEnv* env, jobject o, jfieldID id, T v) {
  std::lock_guard lock(D(env).mutex());
  // The member pointer picks the slot's part for the type, so SetLongField writes j and leaves i,
  // d and z alone.
  if (auto* f = fieldOf(env, o, id, sig, "Set<Type>Field")) f->*member = v;
}

void JNICALL SetObjectField(JNIEnv* env, jobject o, jfieldID id, jobject v) {
  std::lock_guard lock(D(env).mutex());
  // Only the leading 'L' of the signature is compared; the class of the value is not checked.
  if (auto* f = fieldOf(env, o, id, 'L', "SetObjectField")) f->l = JniDouble::object(v);
}

jstring JNICALL NewString(JNIEnv* env, const jchar* units, jsize length) {
  // A null pointer is accepted with length 0 and gives an empty string.
  if (length < 0 || (!units && length > 0)) {
    D(env).fail("NewString: bad arguments");
    return nullptr;
  }
  Object* s = D(env).make(Object::Kind::String, "java/lang/String");
  s->text.assign(reinterpret_cast<const char16_t*>(units), static_cast<std::size_t>(length));
  return reinterpret_cast<jstring>(s);
}

// The natives hand NewStringUTF ASCII only; anything else is misuse here.
jstring JNICALL NewStringUTF(JNIEnv* env, const char* utf) {
  if (!utf) {
    D(env).fail("NewStringUTF: null");
    return nullptr;
  }
  Object* s = D(env).make(Object::Kind::String, "java/lang/String");
  for (const char* p = utf; *p; ++p) {
    // The cast matters where char is signed: there the byte 0xE9 reads as -23 and would pass as
    // ASCII. The string is still built to its end, and the misuse stays on record.
    if (static_cast<unsigned char>(*p) >= 0x80) D(env).fail("NewStringUTF: not ASCII");
    s->text.push_back(static_cast<char16_t>(*p));
  }
  return reinterpret_cast<jstring>(s);
}

jsize JNICALL GetStringLength(JNIEnv* env, jstring s) {
  Object* str = as(env, s, Object::Kind::String, "GetStringLength");
  // Counts UTF-16 units, as Java does, so a character outside the basic plane counts as 2.
  return str ? static_cast<jsize>(str->text.size()) : 0;
}

void JNICALL GetStringRegion(JNIEnv* env, jstring s, jsize start, jsize length, jchar* buf) {
  Object* str = as(env, s, Object::Kind::String, "GetStringRegion");
  if (!str) return;
  // The negative tests come first because a negative number turns huge as size_t, and the sum is
  // taken in size_t so that it cannot overflow jsize. With 5 units, start 2 and length 3 passes (5
  // > 5 is false), while start 3 and length 3 raises.
  if (start < 0 || length < 0 || static_cast<std::size_t>(start) + static_cast<std::size_t>(length) > str->text.size()) {
    raise(env, "java/lang/StringIndexOutOfBoundsException");
    return;
  }
  std::memcpy(buf, str->text.data() + start, static_cast<std::size_t>(length) * sizeof(jchar));
}

jsize JNICALL GetArrayLength(JNIEnv* env, jarray a) {
  Object* obj = JniDouble::object(a);
  if (!obj) {
    D(env).fail("GetArrayLength: null");
    return 0;
  }
  switch (obj->kind) {
    case Object::Kind::ByteArray: return static_cast<jsize>(obj->bytes.size());
    case Object::Kind::BooleanArray: return static_cast<jsize>(obj->flags.size());
    case Object::Kind::ObjectArray: return static_cast<jsize>(obj->items.size());
    default: D(env).fail("GetArrayLength: not an array"); return 0;
  }
}

// Raises the Java exception itself, so callers only have to return. An empty range at the very end
// is allowed.
template <class T>
bool inRange(JNIEnv* env, const std::vector<T>& v, jsize start, jsize length) {
  if (start < 0 || length < 0 || static_cast<std::size_t>(start) + static_cast<std::size_t>(length) > v.size()) {
    raise(env, "java/lang/ArrayIndexOutOfBoundsException");
    return false;
  }
  return true;
}

jbyteArray JNICALL NewByteArray(JNIEnv* env, jsize length) {
  if (length < 0) {
    raise(env, "java/lang/NegativeArraySizeException");
    return nullptr;
  }
  Object* a = D(env).make(Object::Kind::ByteArray, "[B");
  // New Java arrays start zeroed, and natives may rely on that.
  a->bytes.assign(static_cast<std::size_t>(length), 0);
  return reinterpret_cast<jbyteArray>(a);
}

void JNICALL GetByteArrayRegion(JNIEnv* env, jbyteArray a, jsize start, jsize length, jbyte* buf) {
  Object* arr = as(env, a, Object::Kind::ByteArray, "GetByteArrayRegion");
  // The range is checked even for length 0, so a bad start still raises. The copy is skipped then,
  // because an empty vector may give memcpy a null pointer.
  if (arr && inRange(env, arr->bytes, start, length) && length > 0)
    std::memcpy(buf, arr->bytes.data() + start, static_cast<std::size_t>(length));
}

void JNICALL SetByteArrayRegion(JNIEnv* env, jbyteArray a, jsize start, jsize length, const jbyte* buf) {
  Object* arr = as(env, a, Object::Kind::ByteArray, "SetByteArrayRegion");
  if (arr && inRange(env, arr->bytes, start, length) && length > 0)
    std::memcpy(arr->bytes.data() + start, buf, static_cast<std::size_t>(length));
}

jbooleanArray JNICALL NewBooleanArray(JNIEnv* env, jsize length) {
  if (length < 0) {
    raise(env, "java/lang/NegativeArraySizeException");
    return nullptr;
  }
  Object* a = D(env).make(Object::Kind::BooleanArray, "[Z");
  a->flags.assign(static_cast<std::size_t>(length), JNI_FALSE);
  return reinterpret_cast<jbooleanArray>(a);
}

void JNICALL GetBooleanArrayRegion(JNIEnv* env, jbooleanArray a, jsize start, jsize length, jboolean* buf) {
  Object* arr = as(env, a, Object::Kind::BooleanArray, "GetBooleanArrayRegion");
  if (arr && inRange(env, arr->flags, start, length) && length > 0)
    std::memcpy(buf, arr->flags.data() + start, static_cast<std::size_t>(length) * sizeof(jboolean));
}

void JNICALL SetBooleanArrayRegion(JNIEnv* env, jbooleanArray a, jsize start, jsize length, const jboolean* buf) {
  Object* arr = as(env, a, Object::Kind::BooleanArray, "SetBooleanArrayRegion");
  if (arr && inRange(env, arr->flags, start, length) && length > 0)
    std::memcpy(arr->flags.data() + start, buf, static_cast<std::size_t>(length) * sizeof(jboolean));
}

jobjectArray JNICALL NewObjectArray(JNIEnv* env, jsize length, jclass c, jobject init) {
  Object* cls = as(env, c, Object::Kind::Class, "NewObjectArray");
  if (!cls) return nullptr;
  if (length < 0) {
    raise(env, "java/lang/NegativeArraySizeException");
    return nullptr;
  }
  // Array classes carry JNI's descriptor form: java/lang/String gives "[Ljava/lang/String;".
  Object* a = D(env).make(Object::Kind::ObjectArray, "[L" + cls->className + ";");
  a->items.assign(static_cast<std::size_t>(length), JniDouble::object(init));
  return reinterpret_cast<jobjectArray>(a);
}

jobject JNICALL GetObjectArrayElement(JNIEnv* env, jobjectArray a, jsize index) {
  Object* arr = as(env, a, Object::Kind::ObjectArray, "GetObjectArrayElement");
  // Checked as a range of one element: in an array of 1, index 0 passes and index 1 raises.
  if (!arr || !inRange(env, arr->items, index, 1)) return nullptr;
  return reinterpret_cast<jobject>(arr->items[static_cast<std::size_t>(index)]);
}

// The C++ wrapper CallIntMethod packs its arguments and lands here, so this is the only form
// needed. It plays the Java side of validateStreamID: it checks the arguments, runs the test's
// validator and writes the answers back into the two one-element arrays.
jint JNICALL CallIntMethodV(JNIEnv* env, jobject o, jmethodID method, va_list args) {
  Object* self = as(env, o, Object::Kind::Instance, "CallIntMethodV");
  if (!self || method != reinterpret_cast<jmethodID>(&g_validate)) {
    D(env).fail("CallIntMethodV: not validateStreamID on an SRTNativeAPI");
    return 0;
  }
  jstring id = va_arg(args, jstring);
  jobjectArray pass = va_arg(args, jobjectArray);
  jbooleanArray required = va_arg(args, jbooleanArray);
  Object* idObj = as(env, id, Object::Kind::String, "validateStreamID(streamId)");
  Object* passObj = as(env, pass, Object::Kind::ObjectArray, "validateStreamID(passPhrase)");
  Object* reqObj = as(env, required, Object::Kind::BooleanArray, "validateStreamID(required)");
  if (!idObj || !passObj || !reqObj || passObj->items.size() != 1 || reqObj->flags.size() != 1) {
    D(env).fail("validateStreamID: arguments of the wrong shape");
    return 0;
  }
  // Counted once the arguments are in order, but before the validator runs, so calls that refuse
  // or throw count too.
  ++D(env).validateCalls_;
  if (!self->validate) return 0;
  Object* first = passObj->items[0];
  // A null element reads as empty text, so the validator does not see the difference.
  std::u16string text = first ? first->text : std::u16string();
  // Set by the validator when it changes the passphrase, so that an untouched element is left as
  // it was, even when null.
  bool textSet = false;
  bool req = reqObj->flags[0] != JNI_FALSE;
  // The call points at these locals, so a validator must not keep the pointers after it returns.
  ValidateCall call{idObj->text, &text, &textSet, &req};
  const jint r = self->validate(call);
  // Returns before the write-back: as the method did not complete, both arrays keep what they
  // held, and the 0 means nothing while the exception is pending.
  if (call.throwInstead) {
    raise(env, "java/lang/IllegalStateException");
    return 0;
  }
  if (textSet) {
    // A new string replaces the element because Java strings do not change; another holder of the
    // old one still reads the old text.
    Object* s = D(env).make(Object::Kind::String, "java/lang/String");
    s->text = text;
    passObj->items[0] = s;
  }
  reqObj->flags[0] = req ? JNI_TRUE : JNI_FALSE;
  return r;
}

// --- the JavaVM ----------------------------------------------------------------

jint JNICALL GetEnv(JavaVM* vm, void** penv, jint version) {
  // The version constants grow with the version, from 0x00010001 for 1.1 to 0x000a0000 for 10, so
  // a plain comparison is enough.
  if (version < JNI_VERSION_1_1 || version > JNI_VERSION_10) return JNI_EVERSION;
  if (!t_attached) {
    *penv = nullptr;
    return JNI_EDETACHED;
  }
  *penv = JniDouble::of(vm).env();
  return JNI_OK;
}

jint JNICALL AttachCurrentThread(JavaVM* vm, void** penv, void*) {
  // Attaching twice does no harm, as in a real virtual machine.
  t_attached = true;
  *penv = JniDouble::of(vm).env();
  return JNI_OK;
}

jint JNICALL DetachCurrentThread(JavaVM* vm) {
  if (!t_attached) JniDouble::of(vm).fail("DetachCurrentThread on a thread not attached");
  // A frame left open here means that a native thread missed a PopLocalFrame on some path.
  if (t_frames != 0) JniDouble::of(vm).fail("DetachCurrentThread with a local frame still pushed");
  t_attached = false;
  return JNI_OK;
}

}  // namespace

JniDouble::JniDouble() {
  // of() can reach only one double, so a second live one would take over the calls meant for the
  // first.
  if (g_double) {
    std::fprintf(stderr, "JNI double: one at a time\n");
    std::abort();
  }
  g_double = this;
  if (!g_fieldIds) g_fieldIds = new std::set<FieldId>();
  t_attached = true;  // the thread that makes the double is the "Java" thread

  void** slots = reinterpret_cast<void**>(&functions_);
  // Every slot gets the aborting function first and the implemented ones are set after it; the
  // other way round this loop would wipe them. A JNI function added above works only once it is
  // assigned below.
  for (std::size_t i = 0; i < sizeof functions_ / sizeof(void*); ++i) slots[i] = reinterpret_cast<void*>(&unimplemented);
  // The reserved entries are not functions, so they go back to null.
  functions_.reserved0 = functions_.reserved1 = functions_.reserved2 = functions_.reserved3 = nullptr;
  functions_.GetJavaVM = &GetJavaVM;
  functions_.NewGlobalRef = &NewGlobalRef;
  functions_.DeleteGlobalRef = &DeleteGlobalRef;
  functions_.DeleteLocalRef = &DeleteLocalRef;
  functions_.ExceptionCheck = &ExceptionCheck;
  functions_.ExceptionClear = &ExceptionClear;
  functions_.PushLocalFrame = &PushLocalFrame;
  functions_.PopLocalFrame = &PopLocalFrame;
  functions_.FindClass = &FindClass;
  functions_.GetObjectClass = &GetObjectClass;
  functions_.IsInstanceOf = &IsInstanceOf;
  functions_.GetFieldID = &GetFieldID;
  functions_.GetMethodID = &GetMethodID;
  // The letter is the JNI signature of the type: long is 'J', because 'L' starts a class name, and
  // boolean is 'Z'.
  functions_.SetLongField = &setField<'J', jlong, &Object::Value::j>;
  functions_.SetIntField = &setField<'I', jint, &Object::Value::i>;
  functions_.SetDoubleField = &setField<'D', jdouble, &Object::Value::d>;
  functions_.SetBooleanField = &setField<'Z', jboolean, &Object::Value::z>;
  functions_.SetObjectField = &SetObjectField;
  functions_.NewString = &NewString;
  functions_.NewStringUTF = &NewStringUTF;
  functions_.GetStringLength = &GetStringLength;
  functions_.GetStringRegion = &GetStringRegion;
  functions_.GetArrayLength = &GetArrayLength;
  functions_.NewByteArray = &NewByteArray;
  functions_.GetByteArrayRegion = &GetByteArrayRegion;
  functions_.SetByteArrayRegion = &SetByteArrayRegion;
  functions_.NewBooleanArray = &NewBooleanArray;
  functions_.GetBooleanArrayRegion = &GetBooleanArrayRegion;
  functions_.SetBooleanArrayRegion = &SetBooleanArrayRegion;
  functions_.NewObjectArray = &NewObjectArray;
  functions_.GetObjectArrayElement = &GetObjectArrayElement;
  functions_.CallIntMethodV = &CallIntMethodV;
  env_.functions = &functions_;

  void** vmSlots = reinterpret_cast<void**>(&invoke_);
  // DestroyJavaVM and AttachCurrentThreadAsDaemon keep the aborting function.
  for (std::size_t i = 0; i < sizeof invoke_ / sizeof(void*); ++i) vmSlots[i] = reinterpret_cast<void*>(&unimplemented);
  invoke_.reserved0 = invoke_.reserved1 = invoke_.reserved2 = nullptr;
  invoke_.GetEnv = &GetEnv;
  invoke_.AttachCurrentThread = &AttachCurrentThread;
  invoke_.DetachCurrentThread = &DetachCurrentThread;
  vm_.functions = &invoke_;
}

// Threads that still call into JNI must have ended by now, since of() has nothing to return
// afterwards.
JniDouble::~JniDouble() { g_double = nullptr; }

JniDouble& JniDouble::of(JNIEnv*) { return *g_double; }
JniDouble& JniDouble::of(JavaVM*) { return *g_double; }

// The arena holds each object by unique_ptr, so the returned pointer stays good while the arena
// grows. The lock covers only the arena: the caller fills in the contents before it passes the
// handle on.
Object* JniDouble::make(Object::Kind kind, std::string className) {
  auto o = std::make_unique<Object>();
  o->kind = kind;
  o->className = std::move(className);
  std::lock_guard lock(mutex_);
  arena_.push_back(std::move(o));
  return arena_.back().get();
}

void JniDouble::fail(const std::string& what) {
  std::fprintf(stderr, "JNI double: misuse: %s\n", what.c_str());
  std::fflush(stderr);
  std::lock_guard lock(mutex_);
  // Keeps the first misuse, since later ones often follow from it. A null object in CallIntMethodV
  // is reported by as and then again by its caller, and the first report stays; stderr shows both.
  if (misuse_.empty()) misuse_ = what;
}

std::string JniDouble::misuse() {
  std::lock_guard lock(mutex_);
  return misuse_;
}

jstring JniDouble::string(const std::u16string& text) {
  Object* s = make(Object::Kind::String, "java/lang/String");
  s->text = text;
  return reinterpret_cast<jstring>(s);
}

// Widens char by char, so this is for ASCII only; other text goes through the char16_t overload.
jstring JniDouble::string(const std::string& ascii) { return string(std::u16string(ascii.begin(), ascii.end())); }

jbyteArray JniDouble::bytes(const std::vector<jbyte>& content) {
  Object* a = make(Object::Kind::ByteArray, "[B");
  a->bytes = content;
  return reinterpret_cast<jbyteArray>(a);
}

// The name must be one that declared knows, or the native finds no field to write.
jobject JniDouble::holder(const char* simpleName) {
  return reinterpret_cast<jobject>(make(Object::Kind::Instance, std::string(kPackage) + simpleName));
}

jobject JniDouble::stats() { return holder("SRTNativeTraceStats"); }

// The validator runs on whichever thread the native calls back from, which need not be the test's,
// so what it shares with the test needs its own protection.
jobject JniDouble::api(Validator validate) {
  Object* o = make(Object::Kind::Instance, std::string(kPackage) + "SRTNativeAPI");
  o->validate = std::move(validate);
  return reinterpret_cast<jobject>(o);
}

Object::Value JniDouble::field(jobject o, const std::string& name) {
  std::lock_guard lock(mutex_);
  auto& fields = object(o)->fields;
  // find does not create an entry, so reading a field that was never written leaves the object as
  // it was and gives a default Value.
  auto it = fields.find(name);
  return it == fields.end() ? Object::Value{} : it->second;
}

std::string JniDouble::utf8(jstring s) {
  std::string out;
  Object* o = object(s);
  if (!o) return out;
  for (char16_t c : o->text) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  return out;
}

std::vector<jbyte> JniDouble::content(jbyteArray a) {
  Object* o = object(a);
  // Returns a copy; a null handle and an empty array both give an empty vector.
  return o ? o->bytes : std::vector<jbyte>{};
}

}  // namespace qarvo::srt::test
