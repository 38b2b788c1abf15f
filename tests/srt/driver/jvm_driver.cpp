// srt-jvm-driver: starts the Java virtual machine inside this process
// (JNI_CreateJavaVM) and runs one Java test class, so that the bridge can be
// loaded with the sanitizers of this build.
//   srt-jvm-driver [-cp PATH] [-Dname=value | -Xoption]... MainClass [args...]
// Runs MainClass.run(String[]) -> int when it has one, else main(String[]);
// the exit code is run's result (or what main passes to System.exit).
#include <jni.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

int fail(JNIEnv* env, const char* what) {
  std::fprintf(stderr, "srt-jvm-driver: %s\n", what);
  if (env && env->ExceptionCheck()) env->ExceptionDescribe();
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> options;
  int i = 1;
  for (; i < argc; ++i) {
    std::string a = argv[i];
    if ((a == "-cp" || a == "-classpath") && i + 1 < argc) {
      options.push_back("-Djava.class.path=" + std::string(argv[++i]));
    } else if (a.rfind("-D", 0) == 0 || a.rfind("-X", 0) == 0) {
      options.push_back(a);
    } else {
      break;
    }
  }
  if (i >= argc) {
    std::fprintf(stderr, "usage: srt-jvm-driver [-cp PATH] [-Dk=v]... MainClass [args...]\n");
    return 2;
  }
  std::string mainClass = argv[i++];
  for (char& c : mainClass)
    if (c == '.') c = '/';

  std::vector<JavaVMOption> vmOptions(options.size());
  for (size_t k = 0; k < options.size(); ++k) vmOptions[k].optionString = options[k].data();
  JavaVMInitArgs init{};
  init.version = JNI_VERSION_10;
  init.nOptions = static_cast<jint>(vmOptions.size());
  init.options = vmOptions.data();
  init.ignoreUnrecognized = JNI_FALSE;
  JavaVM* vm = nullptr;
  JNIEnv* env = nullptr;
  if (JNI_CreateJavaVM(&vm, reinterpret_cast<void**>(&env), &init) != JNI_OK) return fail(nullptr, "no JVM");

  jclass cls = env->FindClass(mainClass.c_str());
  if (!cls) return fail(env, "main class not found");
  jclass stringClass = env->FindClass("java/lang/String");
  jobjectArray args = env->NewObjectArray(argc - i, stringClass, nullptr);
  for (int k = i; k < argc; ++k) env->SetObjectArrayElement(args, k - i, env->NewStringUTF(argv[k]));

  int code = 0;
  jmethodID run = env->GetStaticMethodID(cls, "run", "([Ljava/lang/String;)I");
  if (run) {
    code = env->CallStaticIntMethod(cls, run, args);
  } else {
    env->ExceptionClear();
    jmethodID main = env->GetStaticMethodID(cls, "main", "([Ljava/lang/String;)V");
    if (!main) return fail(env, "no run or main method");
    env->CallStaticVoidMethod(cls, main, args);
  }
  if (env->ExceptionCheck()) return fail(env, "the test class threw");
  std::fflush(stdout);
  // The JVM's own threads keep running; leave without tearing it down.
  std::_Exit(code);
}
