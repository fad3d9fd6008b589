# The JDK the bridges are built and tested with (pinned), and what the Java builds share.
set(QLNS_JAVA_HOME /usr/lib/jvm/java-17-openjdk-amd64 CACHE PATH "The JDK the bridges are built with")
set(JAVA_HOME ${QLNS_JAVA_HOME})
set(ENV{JAVA_HOME} ${QLNS_JAVA_HOME})
set(Java_JAVA_EXECUTABLE ${QLNS_JAVA_HOME}/bin/java)
set(Java_JAVAC_EXECUTABLE ${QLNS_JAVA_HOME}/bin/javac)
set(Java_JAR_EXECUTABLE ${QLNS_JAVA_HOME}/bin/jar)
find_package(Java 17 REQUIRED COMPONENTS Runtime Development)
find_package(JNI REQUIRED)
include(UseJava)

set(CMAKE_JAVA_COMPILE_FLAGS --release 17 -Xlint:all -Werror)

# Both bridges land in one directory, the java.library.path of the tests.
set(QLNS_JAVA_LIB_DIR ${PROJECT_BINARY_DIR}/auth/java/lib)
