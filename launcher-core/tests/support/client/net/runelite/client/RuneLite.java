// A stand-in game client for the launch tests: it does what its arguments say and reports what
// it was started with. Only java.base is used, so it runs on a jlink runtime of that one module.
//
// Arguments (any order; the launcher appends --sessionfile=...):
//   --ack                 write the readiness acknowledgement from the launch environment
//   --ack-field=K=V       acknowledge with field K replaced by V
//   --ack-delay-ms=N      wait N ms before acknowledging
//   --print=TEXT          print TEXT on standard output
//   --print-err=TEXT      print TEXT on standard error
//   --report=NAME         write what the client saw (arguments, environment, directory, streams,
//                         session) to NAME in the acknowledgement directory
//   --exit=N              exit with N (after the other steps), else keep running
//   --run-ms=N            run at most N ms before exiting with the --exit code (default 120000)
//   --until=PATH          run until PATH exists (at most the --run-ms time), then exit likewise
//   --ignore-term         a shutdown hook that never returns: SIGTERM does not end the client
//   --child-holds-stdout  start a child that keeps standard output open for a while
package net.runelite.client;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.LinkedHashMap;
import java.util.Map;

public final class RuneLite {
  private static final String[] LAUNCH_VARIABLES = {
    "OSTREL_LAUNCH_NONCE", "OSTREL_LAUNCH_ACK_DIR", "OSTREL_LAUNCH_GAME",
    "OSTREL_LAUNCH_CHANNEL", "OSTREL_LAUNCH_VERSION", "OSTREL_LAUNCH_PROFILE_HOME"
  };

  public static void main(String[] args) throws Exception {
    boolean ack = false;
    long ackDelayMs = 0;
    long runMs = 120_000;
    Integer exitCode = null;
    Path until = null;
    String report = null;
    boolean ignoreTerm = false;
    boolean childHoldsStdout = false;
    Map<String, String> ackOverrides = new LinkedHashMap<>();
    for (String arg : args) {
      if (arg.equals("--ack")) {
        ack = true;
      } else if (arg.startsWith("--ack-field=")) {
        String[] kv = arg.substring("--ack-field=".length()).split("=", 2);
        ackOverrides.put(kv[0], kv.length > 1 ? kv[1] : "");
        ack = true;
      } else if (arg.startsWith("--ack-delay-ms=")) {
        ackDelayMs = Long.parseLong(arg.substring("--ack-delay-ms=".length()));
      } else if (arg.startsWith("--print=")) {
        System.out.println(arg.substring("--print=".length()));
      } else if (arg.startsWith("--print-err=")) {
        System.err.println(arg.substring("--print-err=".length()));
      } else if (arg.startsWith("--report=")) {
        report = arg.substring("--report=".length());
      } else if (arg.startsWith("--exit=")) {
        exitCode = Integer.parseInt(arg.substring("--exit=".length()));
      } else if (arg.startsWith("--until=")) {
        until = Paths.get(arg.substring("--until=".length()));
      } else if (arg.startsWith("--run-ms=")) {
        runMs = Long.parseLong(arg.substring("--run-ms=".length()));
      } else if (arg.equals("--ignore-term")) {
        ignoreTerm = true;
      } else if (arg.equals("--child-holds-stdout")) {
        childHoldsStdout = true;
      }
    }
    System.out.flush();
    System.err.flush();
    if (ignoreTerm) {
      Runtime.getRuntime().addShutdownHook(new Thread(() -> {
        for (;;) {
          try {
            Thread.sleep(60_000);
          } catch (InterruptedException ignored) {
            // keep holding the shutdown
          }
        }
      }));
    }
    if (childHoldsStdout) {
      new ProcessBuilder("/bin/sleep", "20")
          .redirectOutput(ProcessBuilder.Redirect.INHERIT)
          .redirectError(ProcessBuilder.Redirect.INHERIT)
          .start();
    }
    String ackDir = System.getenv("OSTREL_LAUNCH_ACK_DIR");
    if (report != null && ackDir != null) writeReport(Paths.get(ackDir, report), args);
    if (ack) {
      if (ackDelayMs > 0) Thread.sleep(ackDelayMs);
      writeAck(ackDir, ackOverrides);
    }
    if (exitCode != null && runMs == 120_000 && until == null) runMs = 0;
    long deadline = System.currentTimeMillis() + runMs;
    while (System.currentTimeMillis() < deadline && (until == null || !Files.exists(until))) {
      Thread.sleep(Math.min(100, Math.max(1, deadline - System.currentTimeMillis())));
    }
    System.exit(exitCode == null ? 0 : exitCode);
  }

  private static String quote(String text) {
    StringBuilder out = new StringBuilder("\"");
    for (char c : text.toCharArray()) {
      if (c == '"' || c == '\\') {
        out.append('\\').append(c);
      } else if (c < 0x20) {
        out.append(String.format("\\u%04x", (int) c));
      } else {
        out.append(c);
      }
    }
    return out.append('"').toString();
  }

  private static void writeAck(String ackDir, Map<String, String> overrides) throws IOException {
    Map<String, String> fields = new LinkedHashMap<>();
    fields.put("game", System.getenv("OSTREL_LAUNCH_GAME"));
    fields.put("channel", System.getenv("OSTREL_LAUNCH_CHANNEL"));
    fields.put("version", System.getenv("OSTREL_LAUNCH_VERSION"));
    fields.put("nonce", System.getenv("OSTREL_LAUNCH_NONCE"));
    fields.putAll(overrides);
    StringBuilder json = new StringBuilder("{");
    for (Map.Entry<String, String> e : fields.entrySet()) {
      if (json.length() > 1) json.append(',');
      json.append(quote(e.getKey())).append(':').append(quote(e.getValue()));
    }
    json.append('}');
    String nonce = System.getenv("OSTREL_LAUNCH_NONCE");
    Path tmp = Paths.get(ackDir, nonce + ".ack.tmp");
    Files.write(tmp, json.toString().getBytes(StandardCharsets.UTF_8));
    Files.move(tmp, Paths.get(ackDir, nonce + ".ack.json"),
        java.nio.file.StandardCopyOption.ATOMIC_MOVE);
  }

  private static void writeReport(Path path, String[] args) throws IOException {
    StringBuilder out = new StringBuilder();
    for (String arg : args) out.append("arg=").append(arg).append('\n');
    for (String name : LAUNCH_VARIABLES) {
      out.append("env:").append(name).append('=').append(System.getenv(name)).append('\n');
    }
    out.append("cwd=").append(Paths.get("").toAbsolutePath()).append('\n');
    out.append("user.home=").append(System.getProperty("user.home")).append('\n');
    out.append("java.home=").append(System.getProperty("java.home")).append('\n');
    out.append("class.path=").append(System.getProperty("java.class.path")).append('\n');
    out.append("stdin=").append(Files.readSymbolicLink(Paths.get("/proc/self/fd/0"))).append('\n');
    // /proc/self/stat: pid (comm) state ppid pgrp session ...
    String stat = new String(Files.readAllBytes(Paths.get("/proc/self/stat")),
        StandardCharsets.UTF_8);
    String[] fields = stat.substring(stat.lastIndexOf(')') + 2).split(" ");
    out.append("pid=").append(ProcessHandle.current().pid()).append('\n');
    out.append("pgrp=").append(fields[2]).append('\n');
    out.append("session=").append(fields[3]).append('\n');
    Path tmp = Paths.get(path.toString() + ".tmp");
    Files.write(tmp, out.toString().getBytes(StandardCharsets.UTF_8));
    Files.move(tmp, path, java.nio.file.StandardCopyOption.ATOMIC_MOVE);
  }
}
