/* Creates one topic through the Kafka client's own admin call, independent of the service's
 * code, to show that the broker stand-in satisfies a real client.
 *   create_topic_probe BOOTSTRAP TOPIC REPLICATION [CA CERT KEY]
 * With CA, CERT and KEY the connection is TLS with that client certificate.
 * Prints "<topic> <error code> <error text>" and exits 0 when the request got an answer,
 * 1 when it did not. */
#include <librdkafka/rdkafka.h>
#include <stdio.h>
#include <stdlib.h>

static int set(rd_kafka_conf_t *conf, const char *name, const char *value) {
  char err[512];
  if (rd_kafka_conf_set(conf, name, value, err, sizeof err) != RD_KAFKA_CONF_OK) {
    fprintf(stderr, "%s: %s\n", name, err);
    return 0;
  }
  return 1;
}

int main(int argc, char **argv) {
  if (argc != 4 && argc != 7) {
    fprintf(stderr, "usage: %s BOOTSTRAP TOPIC REPLICATION [CA CERT KEY]\n", argv[0]);
    return 2;
  }
  char err[512];
  rd_kafka_conf_t *conf = rd_kafka_conf_new();
  if (!set(conf, "bootstrap.servers", argv[1])) return 2;
  if (argc == 7 &&
      !(set(conf, "security.protocol", "ssl") && set(conf, "ssl.ca.location", argv[4]) &&
        set(conf, "ssl.certificate.location", argv[5]) && set(conf, "ssl.key.location", argv[6])))
    return 2;
  rd_kafka_t *rk = rd_kafka_new(RD_KAFKA_PRODUCER, conf, err, sizeof err);
  if (!rk) {
    fprintf(stderr, "rd_kafka_new: %s\n", err);
    return 2;
  }

  rd_kafka_NewTopic_t *topic = rd_kafka_NewTopic_new(argv[2], 1, atoi(argv[3]), err, sizeof err);
  rd_kafka_AdminOptions_t *opts = rd_kafka_AdminOptions_new(rk, RD_KAFKA_ADMIN_OP_CREATETOPICS);
  rd_kafka_AdminOptions_set_request_timeout(opts, 2000, err, sizeof err);
  rd_kafka_queue_t *queue = rd_kafka_queue_new(rk);
  rd_kafka_CreateTopics(rk, &topic, 1, opts, queue);
  rd_kafka_event_t *ev = rd_kafka_queue_poll(queue, 5000);

  int rc = 1;
  if (ev && rd_kafka_event_error(ev)) {
    fprintf(stderr, "request failed: %s\n", rd_kafka_event_error_string(ev));
  } else if (ev) {
    size_t n = 0;
    const rd_kafka_topic_result_t **res =
        rd_kafka_CreateTopics_result_topics(rd_kafka_event_CreateTopics_result(ev), &n);
    for (size_t i = 0; i < n; i++) {
      const char *text = rd_kafka_topic_result_error_string(res[i]);
      printf("%s %d %s\n", rd_kafka_topic_result_name(res[i]), rd_kafka_topic_result_error(res[i]),
             text ? text : "");
    }
    rc = n == 1 ? 0 : 1;
  } else {
    fprintf(stderr, "no answer\n");
  }
  if (ev) rd_kafka_event_destroy(ev);
  rd_kafka_queue_destroy(queue);
  rd_kafka_AdminOptions_destroy(opts);
  rd_kafka_NewTopic_destroy(topic);
  rd_kafka_destroy(rk);
  return rc;
}
