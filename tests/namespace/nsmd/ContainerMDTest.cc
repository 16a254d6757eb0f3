//------------------------------------------------------------------------------
// Directory record: payload bytes against the independent encoder, round
// trips, damaged payloads, children, tree size, permissions, iterators
//------------------------------------------------------------------------------
#include "namespace/interface/ContainerIterators.hh"
#include "namespace/ns_in_memory/ContainerMD.hh"
#include "namespace/ns_in_memory/FileMD.hh"
#include "tests/namespace/nsmd/NsmdTestUtils.hh"

#include <gtest/gtest.h>
#include <set>

using namespace kiv;
using namespace kiv::test;

namespace {

// Makes directories and files and registers them in the fake services under their ids, so that
// they can be found by id and stay alive as long as the fixture. A second object with the same id
// replaces the first one in the service.
struct Svcs {
  FakeFileSvc files;
  FakeContSvc conts;

  std::shared_ptr<ContainerMD> dir(uint64_t id, const std::string& name = "")
  {
    auto c = std::make_shared<ContainerMD>(id, &files, &conts);
    c->setName(name);
    conts.conts[id] = c;
    return c;
  }

  std::shared_ptr<FileMD> file(uint64_t id, const std::string& name,
                               uint64_t size = 0)
  {
    auto f = std::make_shared<FileMD>(id, &files);
    f->setName(name);
    f->setSize(size);
    files.files[id] = f;
    return f;
  }
};

} // namespace

TEST(ContainerMD, PayloadBytesMatchTheEncoder)
{
  // The first spec gives only id and parent, so it also pins the values that a new record writes
  // for all other fields. In the second, mode 16832 is the decimal form of 040700, which is set
  // below.
  std::vector<std::string> expected = encodePayloads({
    R"(c:{"id":1,"parent":1})",
    R"(c:{"id":77,"parent":3,"flags":1,"ctime":[1700000000,5],"uid":10,"gid":20,"mode":16832,"name":"dir one","xattrs":{"sys.mask":"700","a":"b"},"mtime":[1700000001,999]})",
  });
  Svcs s;
  auto root = s.dir(1);
  root->setParentId(1);
  Buffer b1;
  root->serialize(b1);
  EXPECT_EQ(toHex(expected[0]), toHex(b1));
  ContainerMD d(77, nullptr, nullptr); // serializes without services
  d.setParentId(3);
  d.setFlags(1);
  d.setCTime({1700000000, 5});
  d.setMTime({1700000001, 999});
  d.setCUid(10);
  d.setCGid(20);
  d.setMode(040700);
  d.setName("dir one");
  d.setAttribute("sys.mask", "700");
  d.setAttribute("a", "b");
  Buffer b2;
  d.serialize(b2);
  EXPECT_EQ(toHex(expected[1]), toHex(b2));
  // The id given here is only a placeholder: deserialize() takes the id from the payload, so 0
  // becomes 77.
  ContainerMD r(0, nullptr, nullptr);
  r.deserialize(b2);
  EXPECT_EQ(77u, r.getId());
  EXPECT_EQ(3u, r.getParentId());
  EXPECT_EQ("dir one", r.getName());
  EXPECT_EQ(040700u, r.getMode());
  timespec t;
  r.getMTime(t);
  EXPECT_EQ(1700000001, t.tv_sec);
  EXPECT_EQ(999, t.tv_nsec);
  // The modification time travels among the attributes but is taken out again on reading, so only
  // "sys.mask" and "a" are counted.
  EXPECT_EQ(2u, r.numAttributes());
  Buffer again;
  r.serialize(again);
  EXPECT_EQ(toHex(b2), toHex(again));
}

TEST(ContainerMD, ModificationTimeTravelsAsPseudoAttributes)
{
  // No pseudo attributes: the modification time is the creation time
  std::string p = encodePayload(
                    R"(c:{"id":4,"ctime":[50,6],"nomtime":true,"xattrs":{"x":"y"}})");
  ContainerMD r(0, nullptr, nullptr);
  Buffer b;
  b.putData(p.data(), p.size());
  // Bytes after the end of the record are ignored, so a buffer may be longer than its payload.
  b.putData("trailing", 8);
  r.deserialize(b);
  timespec t;
  r.getMTime(t);
  EXPECT_EQ(50, t.tv_sec);
  EXPECT_EQ(6, t.tv_nsec);
  EXPECT_EQ("y", r.getAttribute("x"));
  // An attribute named like a pseudo attribute does not survive
  ContainerMD d(5, nullptr, nullptr);
  d.setMTime({100, 200});
  // On reading, the name is claimed by the real modification time. The record comes back with 100
  // seconds and not 7, and the attribute itself is gone.
  d.setAttribute("sys.mtime.s", "7");
  Buffer out;
  d.serialize(out);
  ContainerMD e(0, nullptr, nullptr);
  e.deserialize(out);
  e.getMTime(t);
  EXPECT_EQ(100, t.tv_sec);
  EXPECT_EQ(200, t.tv_nsec);
  EXPECT_FALSE(e.hasAttribute("sys.mtime.s"));
}

TEST(ContainerMD, TruncatedPayloadsFailCleanly)
{
  std::string p = encodePayload(
                    R"(c:{"id":9,"parent":2,"name":"abc","xattrs":{"k":"v"}})");

  // Runs through every proper prefix, from the empty buffer to one byte short. Each must raise the
  // same error, so no field may be read without checking how much is left.
  for (size_t cut = 0; cut < p.size(); ++cut) {
    ContainerMD r(0, nullptr, nullptr);
    Buffer b;
    b.putData(p.data(), cut);

    try {
      r.deserialize(b);
      ADD_FAILURE() << "cut at " << cut << " accepted";
    } catch (MDException& e) {
      EXPECT_EQ(EINVAL, e.getErrno());
      EXPECT_STREQ("Not enough data to fulfil the request", e.what());
    }
  }

  // A length field claiming more than there is
  std::string bad = p.substr(0, 48) + std::string("\xff\xff", 2) + "abc";
  ContainerMD r(0, nullptr, nullptr);
  Buffer b;
  b.putData(bad.data(), bad.size());
  EXPECT_THROW(r.deserialize(b), MDException);
}

TEST(ContainerMD, NewRecordDefaults)
{
  ContainerMD d(3, nullptr, nullptr);
  // 16877 is 040755 in octal: a directory that its owner may change and all others may read and
  // enter.
  EXPECT_EQ(16877u, d.getMode());
  EXPECT_EQ(0u, d.getTreeSize());
  EXPECT_EQ(0u, d.getNumFiles());
  EXPECT_EQ(nullptr, d.findContainer("x"));
  EXPECT_EQ(nullptr, d.findFile("x"));
  std::string env = "keep";
  d.getEnv(env);
  EXPECT_EQ("keep", env);
}

TEST(ContainerMD, ChildrenAndSizeEvents)
{
  Svcs s;
  FileEventRecorder rec;
  s.files.addChangeListener(&rec);
  auto dir = s.dir(10, "d");
  auto a = s.dir(11, "sub");
  auto b = s.dir(12, "sub");
  dir->addContainer(a.get());
  dir->addContainer(b.get());
  // The first child keeps the name and the second add does not replace it. The parent id of the
  // second is set all the same, so a matching parent id does not prove that the directory lists
  // the child.
  EXPECT_EQ(11u, dir->findContainer("sub")->getId());
  EXPECT_EQ(10u, b->getParentId());
  EXPECT_EQ(1u, dir->getNumContainers());
  auto f = s.file(100, "f", 100);
  auto g = s.file(101, "f", 5);
  // Drops whatever creating and sizing the files has raised, so that the list below holds only the
  // events of adding and removing.
  rec.take();
  dir->addFile(f.get());
  dir->addFile(g.get()); // name taken: the event is raised all the same
  EXPECT_EQ(10u, g->getContainerId());
  EXPECT_EQ(100u, dir->findFile("f")->getId());
  auto item = dir->findItem("f").get();
  EXPECT_TRUE(item.file && !item.container);
  item = dir->findItem("sub").get();
  EXPECT_TRUE(!item.file && item.container);
  // Removing a file reports its size as a negative change, here -100. An unknown name is ignored
  // and raises no event.
  dir->removeFile("f");
  dir->removeFile("unknown");
  EXPECT_EQ(0u, dir->getNumFiles());
  EXPECT_EQ((std::vector<std::string> {"SizeChange 100 100", "SizeChange 101 5",
                                       "SizeChange 100 -100"
                                      }), rec.take());
  dir->removeContainer("sub");
  EXPECT_EQ(0u, dir->getNumContainers());
}

TEST(ContainerMD, TreeSizeAndTreeTime)
{
  ContainerMD d(3, nullptr, nullptr);
  d.setTreeSize(30);
  // The size is unsigned, so 30 - 50 has to stop at 0 and must not wrap around to a huge number.
  EXPECT_EQ(0u, d.updateTreeSize(-50));
  d.setTreeSize(30);
  EXPECT_EQ(0u, d.updateTreeSize(-30));
  EXPECT_EQ(20u, d.updateTreeSize(20));
  EXPECT_TRUE(d.setTMTime({100, 5}));
  // An older time is ignored but still returns true, so the result does not tell whether the time
  // has changed. Seconds are compared first, then nanoseconds: 99.999 and 100.4 both lose to
  // 100.5, and 100.6 below wins.
  EXPECT_TRUE(d.setTMTime({99, 999}));
  EXPECT_TRUE(d.setTMTime({100, 4}));
  timespec t;
  d.getTMTime(t);
  EXPECT_EQ(100, t.tv_sec);
  EXPECT_EQ(5, t.tv_nsec);
  EXPECT_TRUE(d.setTMTime({100, 6}));
  d.getTMTime(t);
  EXPECT_EQ(6, t.tv_nsec);
}

TEST(ContainerMD, Access)
{
  ContainerMD d(3, nullptr, nullptr);
  d.setCUid(10);
  d.setCGid(20);
  d.setMode(040750);
  EXPECT_TRUE(d.access(0, 0, 7));
  // This caller is neither the owner nor in the group, and mode 750 gives others nothing. It may
  // still read and enter, but not write.
  EXPECT_TRUE(d.access(2, 0, 5));
  EXPECT_FALSE(d.access(2, 0, 2));
  EXPECT_TRUE(d.access(10, 0, 7));
  EXPECT_TRUE(d.access(11, 20, 5));
  EXPECT_FALSE(d.access(11, 20, 2));
  EXPECT_FALSE(d.access(11, 21, 4));
  d.setMode(040777);
  EXPECT_TRUE(d.access(11, 21, 4));
  // The mask is applied on top of the mode: 777 and 700 leave 700, so others lose every right
  // while the owner keeps all of them.
  d.setAttribute("sys.mask", "700");
  EXPECT_FALSE(d.access(11, 21, 4));
  EXPECT_FALSE(d.access(11, 21, 2));
  EXPECT_FALSE(d.access(11, 21, 1));
  EXPECT_TRUE(d.access(10, 21, 7));
}

TEST(ContainerMD, CopiesAndInheritance)
{
  Svcs s;
  auto dir = s.dir(10, "d");
  dir->setAttribute("a", "1");
  dir->setTreeSize(42);
  auto sub = s.dir(11, "sub");
  dir->addContainer(sub.get());
  auto f = s.file(100, "f");
  dir->addFile(f.get());
  // The copy takes name and attributes but neither children nor tree size. These come over only
  // with InheritChildren(). The caller owns the returned object.
  std::unique_ptr<ContainerMD> copy(dir->clone());
  EXPECT_EQ("d", copy->getName());
  EXPECT_EQ("1", copy->getAttribute("a"));
  EXPECT_EQ(0u, copy->getNumFiles());
  EXPECT_EQ(0u, copy->getTreeSize());
  copy->InheritChildren(*dir);
  EXPECT_EQ(1u, copy->getNumFiles());
  EXPECT_EQ(1u, copy->getNumContainers());
  EXPECT_EQ(42u, copy->getTreeSize());
  copy->InheritChildren(*copy); // no-op
  EXPECT_EQ(1u, copy->getNumFiles());
  // The hint is the parent id as 8 bytes with the highest first, a colon and the name, so 8 + 1 +
  // 3 = 12 bytes. The length is given because the text starts with zero bytes.
  EXPECT_EQ(std::string("\0\0\0\0\0\0\0\x0a:sub", 12), sub->getLocalityHint());
}

TEST(ContainerMapIterators, DeliverEveryNameOnceWhileTheMapChanges)
{
  Svcs s;
  auto dir = s.dir(10, "d");
  EXPECT_FALSE(FileMapIterator(dir).valid());
  std::vector<std::shared_ptr<FileMD>> keep;

  for (int i = 0; i < 20; ++i) {
    keep.push_back(s.file(1000 + i, "f" + std::to_string(i)));
    dir->addFile(keep.back().get());
  }

  std::set<std::string> seen;
  size_t delivered = 0;
  bool removed = false;
  uint64_t generation = dir->getFileMapGeneration();
  std::string victim;

  for (FileMapIterator it(dir); it.valid(); it.next()) {
    EXPECT_TRUE(seen.insert(it.key()).second) << it.key();
    // The id follows from the name, "f7" belongs to 1007, so a key paired with the value of
    // another entry would be noticed.
    EXPECT_EQ(1000u + std::stoul(it.key().substr(1)), it.value());
    ++delivered;

    // Runs in the first round, when a single name has been seen. The victim is therefore f0, or f1
    // if f0 came first, and must not be delivered later.
    if (!removed) {
      // Remove a name not yet shown, then grow the map a lot
      for (int i = 0; i < 20; ++i) {
        std::string n = "f" + std::to_string(i);

        if (!seen.count(n)) {
          victim = n;
          dir->removeFile(n);
          break;
        }
      }

      for (int i = 20; i < 400; ++i) {
        keep.push_back(s.file(1000 + i, "f" + std::to_string(i)));
        dir->addFile(keep.back().get());
      }

      removed = true;
    }
  }

  EXPECT_NE(generation, dir->getFileMapGeneration());
  EXPECT_FALSE(seen.count(victim));
  // Of the 20 names at the start, all but the victim must be delivered, which makes 19. Names
  // added during the walk may show up or not, so this is only a lower bound.
  EXPECT_GE(delivered, 19u);
  auto sub = s.dir(11, "s1");
  dir->addContainer(sub.get());
  ContainerMapIterator cit(dir);
  ASSERT_TRUE(cit.valid());
  EXPECT_EQ("s1", cit.key());
  EXPECT_EQ(11u, cit.value());
  cit.next();
  EXPECT_FALSE(cit.valid());
}
