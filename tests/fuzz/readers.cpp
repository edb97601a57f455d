#include "fuzz/readers.h"

#include <algorithm>
#include <stdexcept>

#include "backends/cloud_drives/box_connection.h"
#include "backends/cloud_drives/clouddrive_connection.h"
#include "backends/cloud_drives/dropbox_connection.h"
#include "backends/cloud_drives/gdrive_connection.h"
#include "backends/cloud_drives/onedrive_connection.h"
#include "backends/cloud_drives/tidewell_connection.h"
#include "backends/object_stores/b2_connection.h"
#include "backends/object_stores/gcloud_connection.h"
#include "backends/object_stores/s3_connection.h"
#include "backends/object_stores/swift_connection.h"
#include "backends/servers/ftp_connection.h"
#include "backends/servers/ftp_listing.h"
#include "backends/servers/webdav_connection.h"
#include "core/text.h"
#include "support/test_host.h"

namespace {

using Entries = std::vector<RepoObject>;
using Operation = std::function<bool(Connection&)>;

constexpr int MOST_REQUESTS = 10'000;
constexpr uint64_t GOOD_QUOTA = 900;
// It satisfies OAuth 2, Keystone and B2 alike.
constexpr char TOKEN_REPLY[] = R"({"access_token":"t","expires_in":9999999,
  "accountId":"a","apiUrl":"https://server","downloadUrl":"https://server","authorizationToken":"t","access":{"token":{"id":"t"},"serviceCatalog":[
  {"type":"object-store","endpoints":[{"region":"blank","publicURL":"https://server"}]}]}})";

void require(bool holds, const char* complaint) {
  if (!holds) throw std::logic_error(complaint);
}

// A signed-in back-end that sends nothing, for a reply may name any address for the next request.
template <typename Backend>
class Replayed : public Backend {
 public:
  Replayed(const std::string& type, const std::string& input) {
    this->options = {{"type", type}, {"host", "https://server"}, {"username", "ann"}};
    this->stored_entry = [](const std::string&) { return std::nullopt; };
    this->finish_setup();
    this->ensure_authorization();
    replies_ = Connection::split(input + '\f', '\f');
  }

  bool asked_without_end() const { return requests_ > MOST_REQUESTS; }

 private:
  HTTPConnectionResponse _perform(HTTPConnectionRequest request, std::chrono::seconds) override {
    HTTPConnectionResponse response;
    if (!request.send_credentials) {
      response.body = TOKEN_REPLY;
    } else if (replies_.empty() || asked_without_end()) {
      response.status = STATUS_TRANSFER_FAILED;
    } else {
      response.body = replies_[std::min<size_t>(requests_++, replies_.size() - 1)];
    }
    const auto status = parse_number<unsigned>(response.body.substr(0, 3));
    if (status && response.body.find(' ') == 3) {
      response.status = *status;
      response.body.erase(0, 4);
    }
    response.ok = response.status <= 250;
    response.ftp_refused = request.method == "FTP" && response.status / 100 == 5;
    return response;
  }

  std::vector<std::string> replies_;
  int requests_ = 0;
};

template <typename Backend>
Reader reader(const std::string& type, const std::string& what, const Operation& operation,
              const std::string& good_input) {
  const auto read = [=](const std::string& input) {
    const TestHost host({"secret"});
    Replayed<Backend> connection(type, input);
    const bool understood = operation(connection);
    require(!connection.asked_without_end(), "The requests do not end");
    return understood;
  };
  return {type + " " + what, read, good_input};
}

// Every good listing holds a file of 12 bytes, on its last page.
Operation list(const std::string& path, const std::string& id = "") {
  return [=](Connection& connection) {
    Entries entries;
    if (!connection.listdir(path, id, entries).success()) return false;
    for (const RepoObject& entry : entries) require(entry.size >= 0, "A size is negative");
    return std::ranges::count(entries, 12, &RepoObject::size) > 0;
  };
}

// For the listings that hold only folders: a good one ends with this one.
Operation list_folders(const std::string& path, const std::string& id, const std::string& last) {
  return [=](Connection& connection) {
    Entries entries;
    return connection.listdir(path, id, entries).success() && !entries.empty() &&
           entries.back().name == last;
  };
}

const Operation VERSIONS = list("/.morrowlane/f.txt", "!!!1");

bool quota(Connection& connection) { return connection.usage().second == GOOD_QUOTA; }

bool onedrive_changes(Connection& connection) {
  Entries entries;
  std::string token;
  dynamic_cast<OneDriveConnection&>(connection).list_changes(entries, &token);
  return !token.empty();
}

bool gdrive_everything(Connection& connection) {
  Entries entries;
  return connection.listdirfull(entries).success();
}

bool ftp_lines(const std::string& input) {
  bool understood = true;
  for (const std::string& text : Connection::split(input, '\n')) {
    // Unlike a string, this has no spare byte in which a read past the end would go unnoticed.
    const std::vector<char> line(text.begin(), text.end());
    const auto entry = parse_listing_line({line.data(), line.size()});
    understood &= entry.has_value();
    if (!entry) continue;
    require(contains(text, entry->name) && contains(text, entry->id), "A text is not the line's");
    require(entry->size >= 0, "A size is negative");
  }
  return understood;
}

const std::string FTP_LINES =
    "+i12.345,m1557923400,r,s12,\tf.txt\n"
    "-rw-r--r--   1 ann  staff   12 May 15 12:30 f.txt\n"
    "lrwxrwxrwx 1 ann 3 Dec 31  2019 link -> f.txt\n"
    "d [RWCEAFMS] ann 512 Jan 16 9:53    login\n"
    "drwxr-xr-x folder 0 May 10 1996 d\n"
    "D.DIR;2   1/3   15-MAY-2019 12:30:44 [STAFF,ANN] (RWED,RWED,,)\n"
    "05-15-19  12:30PM        12 f.txt\n"
    "04-27-2000  09:09AM  <DIR>  d\n";

const std::string GDRIVE_FILES = R"({"kind":"drive#fileList","incompleteSearch":false,"files":[
  {"name":"f.txt","id":"1","mimeType":"text/plain","modifiedTime":"2019-05-15T12:30:00.000Z",
   "size":"12","parents":["0"],"permissions":{"role":"reader"}},
  {"name":"doc","id":"2","mimeType":"application/vnd.google-apps.document",
   "modifiedTime":"2019-05-15T12:30:00Z","webViewLink":"https://server/2?a&b"},
  {"name":"d","id":"3","mimeType":"application/vnd.google-apps.folder","modifiedTime":""}]})";

const std::string ONEDRIVE_ITEMS = R"({"@odata.deltaLink":"https://server/delta","value":[
  {"name":"f.txt","id":"1","size":12,"lastModifiedDateTime":"2019-05-15T12:30:00Z",
   "parentReference":{"driveId":"a","id":"0"},"@content.downloadUrl":"https://u:p@server/1?k#x"},
  {"name":"d","remoteItem":{"id":"2","folder":{},"@content.downloadUrl":"https://server/2",
   "fileSystemInfo":{"lastModifiedDateTime":"2019-05-15T12:30:00+02:30"}}}]})";

const std::string CLOUD_DRIVE_ENDPOINT =
    R"({"metadataUrl":"https://server/","contentUrl":"https://server/"})";

std::string replies(std::initializer_list<std::string> bodies) {
  std::string input;
  for (const std::string& body : bodies) input += (input.empty() ? "" : "\f") + body;
  return input;
}

}  // namespace

std::vector<Reader> all_readers() {
  // clang-format off
  return {
      {"ftp lines", ftp_lines, FTP_LINES},
      reader<FTPConnection>("ftp", "LIST", list("/d"), replies({"500 What?", FTP_LINES})),
      reader<FTPConnection>("ftp", "MLSD", list("/d"),
                            "type=cdir; .\r\nType=dir;Modify=20190515123000.5; d\r\n"
                            "type=file;size=12;modify=20190515123000; f.txt\r\n"),

      reader<WebDAVConnection>("webdav", "folder", list("/d"), R"(<?xml version="1.0"?>
        <D:multistatus xmlns:D="DAV:"><!-- a comment -->
        <D:response><D:href>https://server/d/</D:href><D:propstat><D:prop><D:resourcetype>
        <D:collection/></D:resourcetype></D:prop></D:propstat></D:response>
        <D:response><D:href><![CDATA[/d/f%C3%A9.txt]]></D:href><D:propstat><D:prop>
        <D:getcontentlength>12</D:getcontentlength>
        <D:getlastmodified>Wed, 15 May 2019 12:30:00 GMT</D:getlastmodified></D:prop>
        <D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response></D:multistatus>)"),
      reader<WebDAVConnection>("webdav", "quota", quota, R"(<multistatus><response><propstat><prop>
        <quota-available-bytes>600</quota-available-bytes><quota-used-bytes>300</quota-used-bytes>
        </prop><status>HTTP/1.1 200 OK</status></propstat></response></multistatus>)"),

      reader<S3Connection>("s3", "buckets", list_folders("", "", "b"), R"(<ListAllMyBucketsResult>
        <Buckets><Bucket><Name>b</Name></Bucket></Buckets></ListAllMyBucketsResult>)"),
      reader<S3Connection>("s3", "folder", list("/b/d"), replies({R"(<ListBucketResult>
        <IsTruncated>true</IsTruncated><NextMarker>d/e/</NextMarker>
        <CommonPrefixes><Prefix>d/e/</Prefix></CommonPrefixes></ListBucketResult>)", R"(
        <ListBucketResult><Contents><Key>d/f&amp;.txt</Key><Size>12</Size>
        <LastModified>2019-05-15T12:30:00.000Z</LastModified></Contents></ListBucketResult>)"})),
      reader<S3Connection>("s3", "versions", list("/b/.versions/f", "!!!/b/f"), replies({R"(
        <ListVersionsResult><IsTruncated>true</IsTruncated><NextKeyMarker>f</NextKeyMarker>
        <NextVersionIdMarker>null</NextVersionIdMarker>
        <DeleteMarker><VersionId>2</VersionId></DeleteMarker></ListVersionsResult>)", R"(
        <ListVersionsResult><Version><Key>f</Key><VersionId>1/a</VersionId><Size>12</Size>
        </Version></ListVersionsResult>)"})),

      reader<B2Connection>("b2", "folder", list("/b/d"), replies({R"(
        {"buckets":[{"bucketName":"b","bucketId":"1"}]})", R"(
        {"files":[{"fileName":"d/e/","fileId":null}],"nextFileName":"d/f.txt"})", R"(
        {"files":[{"fileName":"d/f.txt","fileId":"2","contentLength":12,
         "fileInfo":{"src_last_modified_millis":"1557923400000"}}],"nextFileName":null})"})),
      reader<SwiftConnection>("swift", "folder", list("/b/d"), replies({R"(
        [{"name":"b","bytes":0,"count":1},{"subdir":"d/e/"}])", R"(
        [{"name":"d/f.txt","bytes":12,"last_modified":"2019-05-15T12:30:00.000000",
          "content_type":"text/plain"}])", "[]"})),
      reader<GCloudConnection>("gcloud", "folder", list("/b/d"), replies({R"(
        {"kind":"storage#objects","prefixes":["d/e/"],"nextPageToken":"p"})", R"(
        {"kind":"storage#objects","items":[{"kind":"storage#bucket","name":"b","updated":""},
         {"kind":"storage#object","name":"d/f.txt","size":"12",
          "timeCreated":"2019-05-15T12:30:00.000Z"}]})"})),

      reader<BoxConnection>("box", "folder", list(""), replies({R"(
        {"limit":1,"next_marker":"m","entries":[
         {"type":"folder","id":"1","name":"d","modified_at":""}]})", R"(
        {"limit":1,"entries":[
         {"type":"file","id":"2","name":"f.txt","size":12,"permissions":{"can_upload":false},
          "modified_at":"","content_modified_at":"2019-05-15T12:30:00-07:00"}]})"})),
      reader<BoxConnection>("box", "versions", VERSIONS, R"(
        {"entries":[{"id":"1","size":12,"modified_at":"2019-05-15T12:30:00-07:00"}]})"),
      reader<BoxConnection>("box", "quota", quota, R"({"space_amount":900,"space_used":300})"),

      reader<CloudDriveConnection>("clouddrive", "folder", list(""), replies({
        CLOUD_DRIVE_ENDPOINT, R"(
        {"data":[{"id":"0"}]})", R"(
        {"count":2,"nextToken":"p","data":[
         {"kind":"FOLDER","id":"1","name":"d","modifiedDate":"2019-05-15T12:30:00.000Z"}]})", R"(
        {"count":2,"data":[
         {"kind":"FILE","id":"2","name":"f.txt","modifiedDate":"","contentProperties":{"size":12},
          "properties":{"Morrowlane-VA72ZI9ZEDA3D":{"clientModifiedDate":"1557923400"}}}]})"})),
      reader<CloudDriveConnection>("clouddrive", "quota", quota, replies({CLOUD_DRIVE_ENDPOINT, R"(
        {"quota":900,"available":600})"})),

      reader<DropboxConnection>("dropbox", "folder", list(""), replies({R"(
        {"entries":[{"name":"d","id":"id:1"}],"has_more":true,"cursor":"p"})", R"(
        {"entries":[{"name":"~!f.txt","id":"id:2","size":12,
          "client_modified":"2019-05-15T12:30:00Z"}],"has_more":false})"})),
      reader<DropboxConnection>("dropbox", "versions", VERSIONS, R"({"is_deleted":false,"entries":[
        {"name":"f.txt","rev":"2","size":1,"server_modified":"2019-05-15T12:30:00Z"},
        {"name":"f.txt","rev":"1","size":12}]})"),
      reader<DropboxConnection>("dropbox", "quota", quota, R"(
        {"used":300,"allocation":{"allocated":900}})"),

      reader<GDriveConnection>("gdrive", "folder", list(""), replies({R"({"id":"0"})", R"(
        {"files":[],"nextPageToken":"p"})", GDRIVE_FILES})),
      reader<GDriveConnection>("gdrive", "everything", gdrive_everything, GDRIVE_FILES),
      reader<GDriveConnection>("gdrive", "team drives",
                               list_folders("/Team Drives", TEAM_DRIVES_ID, "d"), R"(
        {"teamDrives":[{"name":"d","id":"1"}]})"),
      reader<GDriveConnection>("gdrive", "versions", VERSIONS, R"({"revisions":[
        {"id":"1","originalFilename":"f.txt","modifiedTime":"2019-05-15T12:30:00Z",
         "size":"12"}]})"),
      reader<GDriveConnection>("gdrive", "quota", quota, R"(
        {"storageQuota":{"limit":"900","usage":"300"}})"),

      reader<OneDriveConnection>("onedrive", "folder", list(""), replies({R"(
        {"value":[],"@odata.nextLink":"https://api.onedrive.com/v1.0/next"})", ONEDRIVE_ITEMS})),
      reader<OneDriveConnection>("onedrive", "changes", onedrive_changes, ONEDRIVE_ITEMS),
      reader<OneDriveConnection>("onedrive", "versions", VERSIONS, R"({"value":[
        {"id":"1.0","size":12,"lastModifiedDateTime":"2019-05-15T12:30:00Z",
         "@content.downloadUrl":"https://server/1"}]})"),
      reader<OneDriveConnection>("onedrive", "quota", quota, R"(
        {"id":"a","quota":{"remaining":600,"total":900}})"),
      reader<OneDriveConnection>("sharepoint", "sites", list_folders("", "", "site - d"), replies({
        R"({"value":[{"name":"d","id":"1"}]})", R"(
        <feed><entry><content><m:properties><d:Title>site</d:Title>
        <d:ServerRelativeUrl>/site</d:ServerRelativeUrl></m:properties></content></entry>
        </feed>)", R"(
        {"value":[{"name":"d","id":"2"}]})"})),

      reader<TidewellConnection>("tidewell", "folder", list("/d"), R"({"contents":[
        {"name":"f.doc","folder":false,"size":12,"mtime":1557923400},
        {"name":"~$f.doc","folder":false},{"name":"d","folder":true}]})"),
  };
  // clang-format on
}
