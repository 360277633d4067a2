#include "mqtt_url.h"

#include <gtest/gtest.h>

namespace {

using kv830host::MqttUrl;
using kv830host::parse_mqtt_url;

struct GoodUrl {
    const char* text;
    const char* user;
    const char* password;
    const char* host;
    int port;
    bool tls;
    bool has_password;
};

TEST(MqttUrl, AcceptsBothFormsWithDefaultsAndCredentials) {
    const GoodUrl rows[] = {
        {"mqtt://broker",                        "",      "",       "broker",     1883,  false, false},
        {"mqtts://broker",                       "",      "",       "broker",     8883,  true,  false},
        {"mqtt://10.0.0.5:1884",                 "",      "",       "10.0.0.5",   1884,  false, false},
        {"mqtt://plant@broker",                  "plant", "",       "broker",     1883,  false, false},
        {"mqtt://plant:@broker",                 "plant", "",       "broker",     1883,  false, true },
        {"mqtts://plant:s3cret@broker.lan:8884", "plant", "s3cret", "broker.lan", 8884,  true,  true },
        {"mqtt://a%40b:p%3Aw%2F@h",              "a@b",   "p:w/",   "h",          1883,  false, true },
        {"mqtt://u:p@ss@h:1",                    "u",     "p@ss",   "h",          1,     false, true },
        {"mqtt://[::1]:1885",                    "",      "",       "::1",        1885,  false, false},
        {"mqtt://[fe80::1]",                     "",      "",       "fe80::1",    1883,  false, false},
        {"mqtt://h:65535",                       "",      "",       "h",          65535, false, false},
    };
    for (const GoodUrl& row : rows) {
        SCOPED_TRACE(row.text);
        MqttUrl url;
        std::string error;
        ASSERT_TRUE(parse_mqtt_url(row.text, url, error)) << error;
        EXPECT_EQ(url.tls, row.tls);
        EXPECT_EQ(url.user, row.user);
        EXPECT_EQ(url.password, row.password);
        EXPECT_EQ(url.has_password, row.has_password);
        EXPECT_EQ(url.host, row.host);
        EXPECT_EQ(url.port, row.port);
    }
}

struct BadUrl {
    const char* text;
    const char* reason;  // a piece of the refusal
};

TEST(MqttUrl, RefusesMalformedUrlsWithAReason) {
    const BadUrl rows[] = {
        {"",                    "is not mqtt://"  },
        {"broker:1883",         "is not mqtt://"  },
        {"http://broker",       "is not mqtt://"  },
        {"MQTT://broker",       "is not mqtt://"  },
        {"mqtt://",             "no host"         },
        {"mqtt://:1883",        "no host"         },
        {"mqtt://user@",        "no host"         },
        {"mqtt://@broker",      "empty user"      },
        {"mqtt://:pw@broker",   "empty user"      },
        {"mqtt://broker:",      "empty port"      },
        {"mqtt://broker:0",     "1 to 65535"      },
        {"mqtt://broker:65536", "1 to 65535"      },
        {"mqtt://broker:-1",    "1 to 65535"      },
        {"mqtt://broker:+80",   "1 to 65535"      },
        {"mqtt://broker:0x50",  "1 to 65535"      },
        {"mqtt://broker:80:81", "in brackets"     },
        {"mqtt://broker/topic", "no path"         },
        {"mqtt://broker?x=1",   "no path"         },
        {"mqtt://broker#f",     "no path"         },
        {"mqtt://bro ker",      "space or control"},
        {"mqtt://broker\n",     "space or control"},
        {"mqtt://[::1",         "closing ']'"     },
        {"mqtt://[::1]x",       "after the IPv6"  },
        {"mqtt://[::1]:",       "empty port"      },
        {"mqtt://u:%zz@h",      "bad %-escape"    },
        {"mqtt://u:%4@h",       "bad %-escape"    },
        {"mqtt://u:%00@h",      "%00"             },
    };
    for (const BadUrl& row : rows) {
        SCOPED_TRACE(row.text);
        MqttUrl url;
        url.host = "untouched";
        std::string error;
        EXPECT_FALSE(parse_mqtt_url(row.text, url, error));
        EXPECT_NE(error.find(row.reason), std::string::npos) << error;
        EXPECT_EQ(url.host, "untouched");
    }
}

}  // namespace
