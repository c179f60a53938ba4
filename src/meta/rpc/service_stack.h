#pragma once
// Stacks the generated WithRawCallbackMethod_<Method> mixins of a service on
// its generated base, so that every method of the service is raw.

namespace qel_protocol::meta::route {

template <class Base, template <class> class... Mixins>
struct Stack {
  using type = Base;
};

template <class Base, template <class> class First, template <class> class... Rest>
struct Stack<Base, First, Rest...> {
  using type = First<typename Stack<Base, Rest...>::type>;
};

}  // namespace qel_protocol::meta::route
