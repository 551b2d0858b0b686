// Apache POI's writer (POIFS) packing a folder tree (folder = storage, file = stream) into a
// compound file, children added in byte order of their names, as the other writers of the
// benchmarks do.
//
//   java -cp POI_CLASSPATH:DIR PoiPack SRC_DIR OUT [SEED]
//
// Without SEED, POI makes a version-3 file. POI cannot start a version-4 file, but it keeps
// the sector size of a file it opens: with SEED (an empty version-4 file), the tree is added
// to what SEED holds and the whole is written to OUT. POI holds the whole file in memory
// (give the JVM a heap of a few times the tree's size).
import java.io.BufferedInputStream;
import java.io.File;
import java.io.FileInputStream;
import java.io.FileOutputStream;
import java.io.InputStream;
import java.io.OutputStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.util.Arrays;
import java.util.Comparator;
import org.apache.poi.poifs.filesystem.DirectoryEntry;
import org.apache.poi.poifs.filesystem.POIFSFileSystem;

public class PoiPack {
  // Byte order of the UTF-8 names, as tree_walk.c sorts them.
  static final Comparator<File> BY_BYTES = (a, b) -> Arrays.compareUnsigned(
      a.getName().getBytes(StandardCharsets.UTF_8), b.getName().getBytes(StandardCharsets.UTF_8));

  static void add(DirectoryEntry storage, File folder) throws Exception {
    File[] children = folder.listFiles();
    if (children == null) throw new Exception("cannot list " + folder);
    Arrays.sort(children, BY_BYTES);
    for (File child : children) {
      if (Files.isSymbolicLink(child.toPath())) continue;
      if (child.isDirectory()) {
        add(storage.createDirectory(child.getName()), child);
      } else if (child.isFile()) {
        try (InputStream in = new BufferedInputStream(new FileInputStream(child), 1 << 20)) {
          storage.createDocument(child.getName(), in);
        }
      }
    }
  }

  public static void main(String[] args) throws Exception {
    if (args.length != 2 && args.length != 3) {
      System.err.println("usage: PoiPack SRC_DIR OUT [SEED]");
      System.exit(2);
    }
    File src = new File(args[0]), out = new File(args[1]);
    // In memory: POI's file-backed mode maps every sector on its own and runs out of
    // mappings long before a gigabyte.
    POIFSFileSystem fs;
    if (args.length == 3) {
      try (InputStream seed = new FileInputStream(args[2])) {
        fs = new POIFSFileSystem(seed);
      }
    } else {
      fs = new POIFSFileSystem();
    }
    add(fs.getRoot(), src);
    try (OutputStream sink = new FileOutputStream(out)) {
      fs.writeFilesystem(sink);
    }
    fs.close();
  }
}
