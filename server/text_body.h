// The body of the service's answers: text of the answer's own (an error,
// a run's JSON), or text kept for many answers (a file of the site, the
// board's answer, the board's page) that each answer only points to.
// Beast's string body would copy that text into every answer: a client
// that asks for the game's program and never reads it would hold a copy
// of it for as long as the write timeout lets it, one for each connection.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/optional.hpp>

namespace scores {

struct TextBody {
  class value_type {
   public:
    value_type() = default;
    // Text of its own.
    value_type& operator=(std::string text) {
      own_ = std::move(text);
      kept_.reset();
      return *this;
    }
    // Text kept elsewhere, pointed to.
    void Share(std::shared_ptr<const std::string> text) {
      kept_ = std::move(text);
      own_.clear();
    }

    std::string_view view() const { return kept_ ? std::string_view(*kept_) : std::string_view(own_); }
    std::size_t size() const { return view().size(); }
    void clear() {
      own_.clear();
      kept_.reset();
    }

   private:
    std::string own_;
    std::shared_ptr<const std::string> kept_;
  };

  static std::uint64_t size(const value_type& body) { return body.size(); }

  class writer {
   public:
    using const_buffers_type = boost::asio::const_buffer;

    template <bool isRequest, class Fields>
    writer(const boost::beast::http::header<isRequest, Fields>&, const value_type& body) : body_(body) {}

    void init(boost::beast::error_code& ec) { ec = {}; }

    boost::optional<std::pair<const_buffers_type, bool>> get(boost::beast::error_code& ec) {
      ec = {};
      const std::string_view text = body_.view();
      return {{const_buffers_type(text.data(), text.size()), false}};
    }

   private:
    const value_type& body_;
  };
};

}  // namespace scores
