"""The committed .zcos against the diagram the builder makes today: the same
multiset of block interface names (a stale file after a change to the
builder fails here; xcos/demos/save_selftune.sce saves it again)."""
import collections
import re
import sys
import zipfile

zcos, built = sys.argv[1], sys.argv[2]
with zipfile.ZipFile(zcos) as z:
    content = z.read("content.xml").decode()
# Blocks only: links and ports carry no interface name.
saved = collections.Counter(re.findall(r'interfaceFunctionName="(\w+)"', content))
with open(built, encoding="utf-8") as f:
    made = collections.Counter(line.strip() for line in f if line.strip())
if saved != made:
    print(f"{zcos}: its blocks {dict(saved - made)} are not the builder's, which adds "
          f"{dict(made - saved)}: save it again with xcos/demos/save_selftune.sce (docs/xcos.md)")
    sys.exit(1)
print(f"{zcos}: {sum(saved.values())} blocks, as the builder makes them")
