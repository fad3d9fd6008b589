#!/usr/bin/env bash
# One JUnit run in one Java virtual machine with the JNI checks on:
#   run_jvm.sh <java> <java.library.path> <class path> [console launcher options...]
# The environment comes from the caller (CTest). The run fails when the virtual machine prints
# a JNI check warning, whatever the tests said. With QLNS_JVM_PRELOAD set (sanitizer builds) the
# sanitizer runtimes it names are preloaded into the virtual machine.
set -u
java=$1 libpath=$2 classpath=$3
shift 3
out=$(mktemp /tmp/qlns_jvm_XXXXXX)
trap 'rm -f "$out"' EXIT
launcher=${QLNS_JUNIT_LAUNCHER:-/usr/share/java/junit-platform-console-standalone.jar}
preload=()
if [[ -n "${QLNS_JVM_PRELOAD:-}" ]]; then
  preload=(env "LD_PRELOAD=$QLNS_JVM_PRELOAD")
fi
"${preload[@]}" "$java" -Xcheck:jni -XX:-UsePerfData -Djava.library.path="$libpath" \
  -jar "$launcher" --fail-if-no-tests --disable-banner --disable-ansi-colors --details=tree \
  -cp "$classpath" "$@" >"$out" 2>&1
rc=$?
cat "$out"
if grep -q "WARNING in native method" "$out"; then
  echo "run_jvm: the virtual machine reported a JNI check warning" >&2
  exit 1
fi
exit $rc
